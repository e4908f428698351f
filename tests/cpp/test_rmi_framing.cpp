// Tests of RMI line framing: the writer, the handshake reader, UTF-8 checks and the push framer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rmi/framing.hpp"

namespace kelvane::rmi {
namespace {

using Lines = std::vector<std::string>;

TEST(RmiStringWriter, AppendsCrLf) {
    const std::string line = rmi_string_writer(R"({"Communication":"FRC_Connect"})");
    EXPECT_EQ(line, "{\"Communication\":\"FRC_Connect\"}\r\n");
    EXPECT_EQ(line.size(), 33u);
    EXPECT_EQ(rmi_string_writer("{}"), "{}\r\n");
}

struct ReaderCase {
    std::string bytes;
    Lines lines;
    VariadicString::Kind kind;
    std::string debug;
};

TEST(RmiStringReader, SplitsOnCrLfOnly) {
    using K = VariadicString::Kind;
    const ReaderCase cases[] = {
        {"", {}, K::None, "None"},
        {"\r\n", {}, K::None, "None"},
        {"\r\n\r\n", {}, K::None, "None"},
        {"x", {"x"}, K::Single, R"(Single("x"))"},
        {"{\"a\":1}\r\n", {"{\"a\":1}"}, K::Single, R"(Single("{\"a\":1}"))"},
        {"a\r\nb", {"a", "b"}, K::Multiple, R"(Multiple(["a", "b"]))"},
        {"a\r\n\r\nb\r\n", {"a", "b"}, K::Multiple, R"(Multiple(["a", "b"]))"},
        {"a\rb\nc\r\n", {"a\rb\nc"}, K::Single, R"(Single("a\rb\nc"))"},
        {"\n\r", {"\n\r"}, K::Single, R"(Single("\n\r"))"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.debug);
        auto r = rmi_string_reader(c.bytes);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lines, c.lines);
        EXPECT_EQ(r->kind(), c.kind);
        EXPECT_EQ(r->debug_text(), c.debug);
    }
}

TEST(RmiStringReader, RefusesInvalidUtf8AsAWhole) {
    auto r = rmi_string_reader("ok\r\n\xff");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RmiErrorKind::Utf8);
    EXPECT_EQ(r.error().text(), "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 4");
}

TEST(VariadicString, DebugTextEscapesQuotesBackslashesAndInvisibleCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"say \"hi\"", R"(Single("say \"hi\""))"},
        {"C:\\dir", R"(Single("C:\\dir"))"},
        {"a\tb", R"(Single("a\tb"))"},
        {std::string("a\0b", 3), R"(Single("a\0b"))"},
        {"\x01\x1b\x7f", R"(Single("\u{1}\u{1b}\u{7f}"))"},
        {"caf\xc3\xa9 \xe2\x82\xac", "Single(\"caf\xc3\xa9 \xe2\x82\xac\")"},  // é and € are printable
        {"\xc2\xa0|\xe2\x80\x8b|\xc2\x85", R"(Single("\u{a0}|\u{200b}|\u{85}"))"},
    };
    for (const auto& [line, debug] : cases) {
        VariadicString v{{line}};
        EXPECT_EQ(v.debug_text(), debug);
    }
}

struct Utf8Case {
    std::string bytes;
    std::optional<std::size_t> index;  // none: valid
    std::optional<uint8_t> len;
};

TEST(FindUtf8Error, IndexAndLengthOfTheFirstBadSequence) {
    const Utf8Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"plain ascii", std::nullopt, std::nullopt},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", std::nullopt, std::nullopt},
        {"ab\xff", 2, 1},
        {"\x80", 0, 1},              // lone continuation
        {"\xc0\xaf", 0, 1},          // overlong lead
        {"\xe0\x80\x80", 0, 1},      // overlong three-byte form
        {"\xed\xa0\x80", 0, 1},      // surrogate
        {"\xf4\x90\x80\x80", 0, 1},  // past U+10FFFF
        {"\xf5\x80", 0, 1},
        {"\xe2(\xa1", 0, 1},
        {"x\xe2\x82(", 1, 2},
        {"\xf0\x9f\x98(", 0, 3},
        {"\xe0\x80", 0, 1},  // a wrong second byte is invalid, not incomplete
        {"\xc3", 0, std::nullopt},
        {"a\xe2\x82", 1, std::nullopt},
        {"ok\xf0\x9f\x98", 2, std::nullopt},
        // faults after and between runs of eight and more ASCII bytes
        {"0123456789abcdef\xff", 16, 1},
        {"0123456789\xc3\xa9" "abcdefgh\x80xyz", 20, 1},
        {"01234567\xf0\x9f\x98\x80" "abcdefghij\xe2\x82", 22, std::nullopt},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto e = find_utf8_error(c.bytes);
        ASSERT_EQ(e.has_value(), c.index.has_value());
        if (!e) continue;
        EXPECT_EQ(e->valid_up_to, *c.index);
        EXPECT_EQ(e->error_len, c.len);
        EXPECT_EQ(e->bytes, c.bytes);
    }
}

TEST(ReplaceInvalidUtf8, EachBadSequenceBecomesOneReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},           // valid text is kept as it is
        {"Temp\xE9rature", "Temp" + r + "rature"},  // another encoding's letter
        {"\xFF\xFE", r + r},                        // each bad byte on its own
        {"a\xE2\x82", "a" + r},                     // a sequence cut short by the end
        {"\xE2\x82z", r + "z"},                     // ... or by a byte that cannot continue it
        {"\xC0\xAF", r + r},                        // an overlong form
        {"\xED\xA0\x80", r + r + r},               // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
}

TEST(LineExcerpt, CutsByCharactersAndEscapesControls) {
    EXPECT_EQ(line_excerpt("garbage", 200), "garbage");
    EXPECT_EQ(line_excerpt(std::string(200, 'x'), 200), std::string(200, 'x'));
    EXPECT_EQ(line_excerpt(std::string(201, 'x'), 200), std::string(200, 'x') + "...");
    // Characters, not bytes: a multi-byte one is never split.
    EXPECT_EQ(line_excerpt("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9...");
    EXPECT_EQ(line_excerpt("\x1B[2J\r\n", 200), "\\x1b[2J\\r\\n");
}

// Received bytes: bad sequences show as U+FFFD, and only as much as the excerpt shows is looked at.
TEST(LineExcerpt, OfRawBytes) {
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(raw_line_excerpt("ab\xFF" "cd", 200), "ab" + r + "cd");
    EXPECT_EQ(raw_line_excerpt(std::string(1 << 20, '\xFF'), 3), r + r + r + "...");
    // Four-byte characters fill the excerpt exactly: the line goes on all the same.
    std::string wide;
    for (int i = 0; i < 4; ++i) wide += "\xF0\x9F\x98\x80";
    EXPECT_EQ(raw_line_excerpt(wide + "x", 4), wide + "...");
    EXPECT_EQ(raw_line_excerpt(wide, 4), wide);
    EXPECT_EQ(raw_line_excerpt(wide.substr(0, 15), 4), wide.substr(0, 12) + r);  // cut inside the last one
}

TEST(IsBlankLine, UnicodeWhiteSpaceOnly) {
    EXPECT_TRUE(is_blank_line(""));
    EXPECT_TRUE(is_blank_line(" \t"));
    EXPECT_TRUE(is_blank_line("\x0b\x0c\r\n"));
    EXPECT_TRUE(is_blank_line("\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"));  // U+00A0, U+3000, U+2028
    EXPECT_FALSE(is_blank_line(" x "));
    EXPECT_FALSE(is_blank_line("\xe2\x80\x8b"));  // zero width space is not white space
}

struct FramerCase {
    const char* name;
    std::vector<std::string> reads;
    std::vector<Lines> lines_after_each;
    std::size_t pending_at_end;
};

TEST(LineFramer, JoinsSplitReadsAndKeepsTheUnterminatedTail) {
    const FramerCase cases[] = {
        {"two lines in one read", {"{\"a\":1}\r\n{\"b\":2}\r\n"}, {{"{\"a\":1}", "{\"b\":2}"}}, 0},
        {"reply split across reads",
         {"{\"Command\":", "\"FRC_Abort\"}\r\n"},
         {{}, {"{\"Command\":\"FRC_Abort\"}"}},
         0},
        {"CR LF split between reads", {"abc\r", "\ndef\r\n"}, {{}, {"abc", "def"}}, 0},
        {"final piece without CR LF waits", {"a\r\nb"}, {{"a"}}, 1},
        {"the waiting piece completes later", {"a\r\nb", "c", "\r\n"}, {{"a"}, {}, {"bc"}}, 0},
        {"empty pieces give no line", {"\r\n\r\n", "x\r\n\r\n"}, {{}, {"x"}}, 0},
        {"lone CR and LF stay inside", {"a\rb\nc\r\n"}, {{"a\rb\nc"}}, 0},
        {"LF before CR is no line end", {"a\n\r", "\n"}, {{}, {"a\n"}}, 0},
        {"CR kept over several reads", {"a\r", "\r", "\n"}, {{}, {}, {"a\r"}}, 0},
        {"multi-byte character split", {"\xe2\x82", "\xac\r\n"}, {{}, {"\xe2\x82\xac"}}, 0},
    };
    for (const FramerCase& c : cases) {
        SCOPED_TRACE(c.name);
        LineFramer framer;
        // The same reads through the view form: each read's lines still read right after the push, while
        // the reader's own buffer has been overwritten.
        LineFramer viewing;
        for (std::size_t k = 0; k < c.reads.size(); ++k) {
            Lines got;
            ASSERT_TRUE(framer.push(c.reads[k], got));
            EXPECT_EQ(got, c.lines_after_each[k]) << "after read " << k;
            std::string buffer = c.reads[k];
            std::vector<std::string_view> views;
            ASSERT_TRUE(viewing.push_views(buffer, views));
            buffer.assign(buffer.size(), '#');
            EXPECT_EQ(Lines(views.begin(), views.end()), c.lines_after_each[k]) << "views after read " << k;
        }
        EXPECT_EQ(framer.pending(), c.pending_at_end);
        EXPECT_EQ(viewing.pending(), c.pending_at_end);
    }
}

TEST(LineFramer, ByteByByteFeedingGivesTheSameLines) {
    const std::string text = "{\"a\":1}\r\n\r\n{\"b\":\"x\\r\\n\"}\r\ntail";
    LineFramer framer;
    Lines got;
    for (char ch : text) ASSERT_TRUE(framer.push(std::string_view(&ch, 1), got));
    EXPECT_EQ(got, (Lines{"{\"a\":1}", "{\"b\":\"x\\r\\n\"}"}));
    EXPECT_EQ(framer.pending(), 4u);
}

TEST(LineFramer, LinesUpToTheCapPass) {
    const std::size_t cap = LineFramer::kMaxLineBytes;
    LineFramer framer;
    Lines got;
    ASSERT_TRUE(framer.push(std::string(cap, 'a'), got));
    ASSERT_TRUE(framer.push("\r", got));  // a CR that may end the line does not count
    ASSERT_TRUE(framer.push("\n", got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), cap);
    EXPECT_EQ(framer.pending(), 0u);
}

TEST(LineFramer, OversizedLineFailsStickily) {
    const std::size_t cap = LineFramer::kMaxLineBytes;
    // The error ends the connection and says why, with the start of the line.
    const std::string ended =
        "The controller's replies can no longer be matched to requests; the connection was ended at a line longer "
        "than 1048576 bytes: ";
    {
        const std::string expected = ended + std::string(200, 'a') + "...";
        SCOPED_TRACE("growing tail");
        LineFramer framer;
        Lines got;
        ASSERT_TRUE(framer.push(std::string(cap, 'a'), got));
        auto r = framer.push("a", got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), expected);
        EXPECT_TRUE(framer.failed());
        EXPECT_EQ(framer.pending(), 0u);  // the tail is released
        // Out of step from here on: later bytes are refused too.
        auto again = framer.push("{}\r\n", got);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), expected);
        EXPECT_TRUE(got.empty());
    }
    {
        SCOPED_TRACE("complete line in one read");
        LineFramer framer;
        Lines got;
        auto r = framer.push("ok\r\n" + std::string(cap + 1, 'b') + "\r\nnext\r\n", got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), ended + std::string(200, 'b') + "...");
        EXPECT_EQ(r.error().kind(), RmiErrorKind::RepliesUnmatched);
        EXPECT_EQ(got, Lines{"ok"});  // lines before the oversized one are still delivered
    }
}

TEST(LineFramer, InvalidUtf8IsReportedWithTheIndexWithinTheLine) {
    LineFramer framer;
    Lines got;
    ASSERT_TRUE(framer.push("{\"a\":1}\r\nab\xff", got));
    ASSERT_TRUE(framer.push("cd\r\n", got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(check_utf8(got[0]));
    auto bad = check_utf8(got[1]);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(bad.error().utf8_error()->bytes,
              "ab\xff"
              "cd");
}

}  // namespace
}  // namespace kelvane::rmi
