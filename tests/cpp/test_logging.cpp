// Tests of the log pipeline: level parsing, set_log_level, escaping, line format, one write per line.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "log_capture.hpp"

namespace {

using kelvane::log::Field;
using kelvane::log::Level;
namespace detail = kelvane::log::detail;
using kelvane::testing::EnvVar;
using kelvane::testing::FreshLogging;
using kelvane::testing::StderrCapture;

// Matches the plain-form timestamp, a four-digit year, six fractional digits and a trailing Z, so
// lines stamped with the running clock can still be checked whole.
const char* const kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

// Each case goes straight to parse_level, not through the environment: white space is trimmed on
// both ends and ASCII letters match without case, while anything not recognised falls back to
// Warn, the same as an unset variable.
TEST(LogLevelParsing, Table) {
    struct Case {
        std::optional<std::string> raw;
        Level want;
    };
    const Case cases[] = {
        {std::nullopt, Level::Warn},
        {"off", Level::Off},
        {"error", Level::Error},
        {"warn", Level::Warn},
        {"info", Level::Info},
        {"debug", Level::Debug},
        {"trace", Level::Trace},
        {"  DeBuG  ", Level::Debug},
        {"OFF", Level::Off},
        {"\tTrace\r\n", Level::Trace},
        {"\xc2\xa0info\xe3\x80\x80", Level::Info},  // no-break space, ideographic space
        {"\xe2\x80\xa8"
         "error\xc2\x85",
         Level::Error},                     // line separator, next line
        {"\xe2\x80\x8binfo", Level::Warn},  // zero-width space is not white space
        {"WARNING", Level::Warn},
        {"debugging", Level::Warn},
        {"", Level::Warn},
        {"   ", Level::Warn},
        {"4", Level::Warn},
        {"0", Level::Warn},
        {"kelvane=debug", Level::Warn},
        {"info,kelvane::rmi=trace", Level::Warn},
        {"de bug", Level::Warn},
        {"\xc4\xb0nfo", Level::Warn},  // only ASCII letters are lowered
        {"debug\xff", Level::Warn},    // not valid UTF-8
        {"\xc0\xa0trace", Level::Warn},
        {std::string("trace\0", 6), Level::Warn},
    };
    for (const Case& c : cases) {
        // parse_level takes an optional view, so the owned string is wrapped; an empty optional
        // stands for an unset variable, which is a different case from the empty string.
        const auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
        EXPECT_EQ(detail::parse_level(raw), c.want) << (c.raw ? "'" + *c.raw + "'" : "unset");
    }
}

// An unset or empty NO_COLOR keeps colour on; the listed non-empty values, even a single space,
// turn it off.
TEST(LogLevelParsing, NoColorTable) {
    struct Case {
        std::optional<std::string> raw;
        bool colour;
    };
    const Case cases[] = {
        {std::nullopt, true}, {"", true},   {"0", false},   {"1", false},
        {"no", false},        {" ", false}, {"\xff", true},
    };
    for (const Case& c : cases) {
        const auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
        EXPECT_EQ(detail::colour_from_no_color(raw), c.colour) << (c.raw ? "'" + *c.raw + "'" : "unset");
    }
}

TEST(LogSetup, ReadsTheEnvironmentOnceAndKeepsTheFirstLevel) {
    FreshLogging fresh;
    EnvVar level("KELVANE_LOG", "  DeBuG  ");
    // Before setup_from_env the level reads as Off and no level, not even Error, is enabled.
    EXPECT_EQ(kelvane::log::current_level(), Level::Off);
    EXPECT_FALSE(kelvane::log::enabled(Level::Error));
    // The padded mixed-case value gives Debug, which enables Error through Debug but not Trace,
    // and Off is never enabled.
    kelvane::log::setup_from_env();
    EXPECT_EQ(kelvane::log::current_level(), Level::Debug);
    EXPECT_TRUE(kelvane::log::enabled(Level::Error));
    EXPECT_TRUE(kelvane::log::enabled(Level::Debug));
    EXPECT_FALSE(kelvane::log::enabled(Level::Trace));
    EXPECT_FALSE(kelvane::log::enabled(Level::Off));

    // A second initialisation keeps the first pipeline and level cell.
    EnvVar quieter("KELVANE_LOG", "error");
    // The environment now says error, but setup has already run and does not read it again, so
    // Debug stays.
    kelvane::log::setup_from_env();
    EXPECT_EQ(kelvane::log::current_level(), Level::Debug);
    // set_log_level returns the level in force afterwards; the Trace stored here is not
    // overwritten by a later setup_from_env.
    EXPECT_EQ(kelvane::log::set_log_level(Level::Trace), Level::Trace);
    kelvane::log::setup_from_env();
    EXPECT_EQ(kelvane::log::current_level(), Level::Trace);
}

TEST(LogSetup, UnsetVariableMeansWarn) {
    FreshLogging fresh;
    // EnvVar with nullopt removes the variable for this scope, so this checks the unset default
    // rather than an empty value.
    EnvVar level("KELVANE_LOG", std::nullopt);
    kelvane::log::setup_from_env();
    EXPECT_EQ(kelvane::log::current_level(), Level::Warn);
    EXPECT_TRUE(kelvane::log::enabled(Level::Warn));
    EXPECT_FALSE(kelvane::log::enabled(Level::Info));
}

TEST(LogSetup, OffWritesNoLineAtAll) {
    FreshLogging fresh;
    EnvVar level("KELVANE_LOG", "off");
    kelvane::log::setup_from_env();
    StderrCapture capture;
    // Both the direct call and the macro are checked, since each must filter on its own.
    kelvane::log::emit(Level::Error, "kelvane::test", "not shown");
    KV_LOG(Level::Error, "kelvane::test", "not shown either");
    EXPECT_TRUE(capture.stop().empty());
}

TEST(LogSetup, NoColorDecidesTheLineShape) {
    struct Case {
        std::optional<std::string> no_color;
        bool colour;
    };
    const Case cases[] = {{std::nullopt, true}, {"", true}, {"0", false}, {"yes", false}};
    // Each case gets its own FreshLogging and EnvVar guards so that setup_from_env reads NO_COLOR
    // anew; one shared setup would keep the first case's choice.
    for (const Case& c : cases) {
        FreshLogging fresh;
        EnvVar level("KELVANE_LOG", "info");
        EnvVar no_color("NO_COLOR", c.no_color);
        kelvane::log::setup_from_env();
        StderrCapture capture;
        kelvane::log::emit(Level::Info, "kelvane::py", "hello", {{"n", 5}});
        const auto records = capture.stop();
        ASSERT_EQ(records.size(), 1u);
        // The pattern is a regex, so the brackets of the escape sequences are escaped; levels are
        // right-aligned to five characters, which is why the plain form has two spaces before
        // INFO.
        const std::string pattern = c.colour ? std::string("\x1b\\[2m") + kTimestamp +
                                                   "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m "
                                                   "\x1b\\[2mkelvane::py\x1b\\[0m\x1b\\[2m:\x1b\\[0m hello "
                                                   "\x1b\\[3mn\x1b\\[0m\x1b\\[2m=\x1b\\[0m5\n"
                                             : std::string(kTimestamp) + "  INFO kelvane::py: hello n=5\n";
        EXPECT_TRUE(std::regex_match(records[0], std::regex(pattern))) << records[0];
    }
}

TEST(SetLogLevel, OnlyRaisesVerbosity) {
    struct Case {
        Level current;
        Level requested;
        Level result;
    };
    const Case cases[] = {
        {Level::Warn, Level::Debug, Level::Debug},  {Level::Debug, Level::Warn, Level::Debug},
        {Level::Info, Level::Off, Level::Info},     {Level::Off, Level::Error, Level::Error},
        {Level::Trace, Level::Trace, Level::Trace}, {Level::Off, Level::Off, Level::Off},
        {Level::Error, Level::Info, Level::Info},   {Level::Trace, Level::Error, Level::Trace},
    };
    // Each row starts from a fresh pipeline at `current`; the result is the more verbose of the
    // two, so Warn then Debug gives Debug, Debug then Warn keeps Debug, and a request for Off
    // never lowers anything.
    for (const Case& c : cases) {
        FreshLogging fresh;
        detail::reset_for_test(c.current, false);
        EXPECT_EQ(kelvane::log::set_log_level(c.requested), c.result)
            << int(c.current) << " <- " << int(c.requested);
        EXPECT_EQ(kelvane::log::current_level(), c.result);
        for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
            // Relies on the enum's numeric order: a level is enabled exactly when its value is at
            // most the current one, so with Info, the levels Error, Warn and Info are on and Debug
            // and Trace are off.
            EXPECT_EQ(kelvane::log::enabled(l), static_cast<int>(l) <= static_cast<int>(c.result));
        }
    }
}

TEST(SetLogLevel, BeforeSetupReturnsTheRequestAndStoresNothing) {
    // Without setup no level is kept: each request is echoed back, yet the level stays Off and
    // nothing is enabled.
    FreshLogging fresh;
    for (Level l : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        EXPECT_EQ(kelvane::log::set_log_level(l), l);
        EXPECT_EQ(kelvane::log::current_level(), Level::Off);
        EXPECT_FALSE(kelvane::log::enabled(Level::Error));
    }
}

TEST(LogEscaping, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\x07z", "a\\x07z"},
        {"\x08", "\\x08"},
        {"\x0c", "\\x0c"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x7f", "\\x7f"},
        {"\xc2\x80", "\\u{80}"},
        {"\xc2\x9b"
         "2J",
         "\\u{9b}2J"},
        {"\xc2\x9f", "\\u{9f}"},
        {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is not a control
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96"},
        {"tab\tnew\nline\r", "tab\tnew\nline\r"},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
        // Bytes that are not UTF-8 never pass raw, overlong forms of controls included.
        {"\xff", "\\xff"},
        {"\xc0\x9b", "\\xc0\\x9b"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\x9b", "\\x9b"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        std::string out;
        // The output string starts empty here, so after the call it holds exactly the escaped
        // text.
        detail::escape_into(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(LogLine, PlainShape) {
    // LineTime holds whole seconds and nanoseconds; 4512345 ns prints as .004512, with the
    // sub-microsecond digits dropped.
    const detail::LineTime t{1748766612, 4512345};
    // A plain line is timestamp, level, target with a colon, message, then space-separated
    // key=value fields and one newline; a value containing spaces is written unquoted.
    EXPECT_EQ(
        detail::format_line(t, false, Level::Error, "kelvane::thread_util",
                            "Failed to configure thread scheduling", {{"error", "CPU 9 out of range 0..7"}}),
        "2025-06-01T08:30:12.004512Z ERROR kelvane::thread_util: Failed to configure thread scheduling "
        "error=CPU 9 out of range 0..7\n");
}

TEST(LogLine, ColourShape) {
    const detail::LineTime t{1748766612, 4512345};
    EXPECT_EQ(detail::format_line(t, true, Level::Error, "kelvane::py", "msg", {{"error", "x"}, {"seq", 7}}),
              "\x1b[2m2025-06-01T08:30:12.004512Z\x1b[0m \x1b[31mERROR\x1b[0m "
              "\x1b[2mkelvane::py\x1b[0m\x1b[2m:\x1b[0m "
              "msg \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mx \x1b[3mseq\x1b[0m\x1b[2m=\x1b[0m7\n");
    // With no time a placeholder takes the timestamp's place, still wrapped like one, and without
    // fields the line ends right after the message.
    EXPECT_EQ(detail::format_line(std::nullopt, true, Level::Warn, "t", "m"),
              "\x1b[2m<unknown time>\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m\n");
}

TEST(LogLine, LevelsTable) {
    struct Case {
        Level level;
        std::string plain;
        std::string colour;
    };
    const Case cases[] = {
        {Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
        {Level::Info, " INFO", "\x1b[32m INFO\x1b[0m"},  {Level::Warn, " WARN", "\x1b[33m WARN\x1b[0m"},
        {Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
    };
    // At second zero the timestamp is fixed, so whole lines compare as strings and the level is
    // the only column that changes across rows.
    const detail::LineTime t{0, 0};
    for (const Case& c : cases) {
        EXPECT_EQ(detail::format_line(t, false, c.level, "k", "m"),
                  "1970-01-01T00:00:00.000000Z " + c.plain + " k: m\n");
        EXPECT_EQ(
            detail::format_line(t, true, c.level, "k", "m"),
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m " + c.colour + " \x1b[2mk\x1b[0m\x1b[2m:\x1b[0m m\n");
    }
}

TEST(LogLine, TimestampTable) {
    struct Case {
        std::optional<detail::LineTime> t;
        std::string text;
    };
    // 999'999'999 ns gives .999999 with no carry into the seconds and 1'999 ns gives .000001, so
    // nanoseconds are cut to microseconds, not rounded; second -1 plus half a second lands half a
    // second before the epoch; years past 9999 get a plus sign and five digits, year zero prints
    // as 0000 and earlier years take a minus sign.
    const Case cases[] = {
        {detail::LineTime{0, 0}, "1970-01-01T00:00:00.000000Z"},
        {detail::LineTime{0, 999'999'999}, "1970-01-01T00:00:00.999999Z"},
        {detail::LineTime{0, 1'999}, "1970-01-01T00:00:00.000001Z"},
        {detail::LineTime{1709251199, 0}, "2024-02-29T23:59:59.000000Z"},
        {detail::LineTime{-1, 500'000'000}, "1969-12-31T23:59:59.500000Z"},
        {detail::LineTime{253402300799, 0}, "9999-12-31T23:59:59.000000Z"},
        {detail::LineTime{253402300800, 0}, "+10000-01-01T00:00:00.000000Z"},
        {detail::LineTime{-719162LL * 86400, 0}, "0001-01-01T00:00:00.000000Z"},
        {detail::LineTime{-719528LL * 86400, 0}, "0000-01-01T00:00:00.000000Z"},
        {detail::LineTime{-719893LL * 86400, 0}, "-0001-01-01T00:00:00.000000Z"},
        {std::nullopt, "<unknown time>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::format_line(c.t, false, Level::Info, "k", "m"), c.text + "  INFO k: m\n");
    }
    // The extremes of the clock format without faults.
    for (int64_t secs : {INT64_MAX, INT64_MIN}) {
        // Only the end of the line is compared, as the date text at these extremes is not fixed by
        // this test.
        const std::string line = detail::format_line(detail::LineTime{secs, 0}, false, Level::Info, "k", "m");
        EXPECT_TRUE(line.ends_with("Z  INFO k: m\n")) << line;
    }
}

TEST(LogLine, MessageAndFieldValuesAreEscaped) {
    const detail::LineTime t{0, 0};
    // Escaping covers the message and string field values alike; integers and booleans are written
    // as plain text, -3 and true.
    EXPECT_EQ(detail::format_line(
                  t, false, Level::Warn, "kelvane::rmi::driver", "bad \x1b[2J reply",
                  {{"line", "\x1b]0;x\x07"}, {"count", -3}, {"ok", true}, {"peer", std::string("a\x7f")}}),
              "1970-01-01T00:00:00.000000Z  WARN kelvane::rmi::driver: bad \\x1b[2J reply "
              "line=\\x1b]0;x\\x07 count=-3 "
              "ok=true peer=a\\x7f\n");
}

TEST(LogLine, FieldValuesCannotForgeLines) {
    const detail::LineTime t{0, 0};
    // Unlike the plain escape table, a peer_text value has carriage return, newline and NUL
    // escaped while tab still passes, so a reply holding a forged line stays on one line; the
    // explicit length keeps the NUL and the bytes after it, which a char pointer would cut off.
    EXPECT_EQ(detail::format_line(t, false, Level::Warn, "k", "m",
                                  {{"response", kelvane::log::peer_text(std::string("a\r\n1970-01-01T00:00:00.000000Z ERROR x: y\0\tz", 44))}}),
              "1970-01-01T00:00:00.000000Z  WARN k: m "
              "response=a\\r\\n1970-01-01T00:00:00.000000Z ERROR x: y\\x00\tz\n");
}

TEST(LogEmit, OneWritePerLineAcrossThreads) {
    FreshLogging fresh;
    detail::reset_for_test(Level::Info, false);
    // Thread numbers must stay single digits, because the regex below takes one digit for
    // `thread`.
    constexpr int kThreads = 8;
    constexpr int kLines = 50;
    StderrCapture capture;
    {
        // The jthreads join when this block ends, so every line has been written before
        // capture.stop reads the records.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                // Each thread pads to its own length, 200 to 207, so a record built from pieces of
                // two threads' lines fails the regex or the length check.
                const std::string pad(200 + t, 'x');
                for (int i = 0; i < kLines; ++i) {
                    KV_LOG(Level::Info, "kelvane::test", "line", {"thread", t}, {"i", i}, {"pad", pad});
                    // Debug is above the Info level set here, so these lines must never appear and
                    // the count below covers Info lines only.
                    KV_LOG(Level::Debug, "kelvane::test", "filtered", {"thread", t});
                }
            });
        }
    }
    const auto records = capture.stop();
    // One record per Info line, 8 times 50, means no line was split across records or merged with
    // another.
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex line(std::string(kTimestamp) +
                          "  INFO kelvane::test: line thread=(\\d) i=(\\d+) pad=(x+)\n");
    // Lines from one thread must arrive in the order that thread wrote them, so next[t] tracks the
    // i expected next from thread t.
    std::vector<int> next(kThreads, 0);
    for (const std::string& r : records) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r, m, line)) << r;
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        EXPECT_EQ(m[3].length(), 200 + t);
    }
}

TEST(LogEmit, DisabledEventsEvaluateNothing) {
    FreshLogging fresh;
    detail::reset_for_test(Level::Warn, false);
    int evaluated = 0;
    auto text = [&] {
        ++evaluated;
        return std::string("value");
    };
    StderrCapture capture;
    // The comma expression counts evaluation of the message argument; with the level at Warn,
    // neither the Debug nor the Info event evaluates its message or fields.
    KV_LOG(Level::Debug, "kelvane::test", (++evaluated, "message"), {"f", text()});
    KV_LOG(Level::Info, "kelvane::test", "message", {"f", text()});
    EXPECT_EQ(evaluated, 0);
    KV_LOG(Level::Warn, "kelvane::test", (++evaluated, "message"), {"f", text()});
    // The Warn event evaluates the message expression and text() once each, giving 2.
    EXPECT_EQ(evaluated, 2);
    const auto records = capture.stop();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ends_with(" WARN kelvane::test: message f=value\n")) << records[0];
}

TEST(LogEmit, DirectEmitStillFilters) {
    FreshLogging fresh;
    detail::reset_for_test(Level::Error, false);
    StderrCapture capture;
    kelvane::log::emit(Level::Warn, "k", "dropped");
    // Off is a threshold, never an event, so emit drops it even while Error is enabled.
    kelvane::log::emit(Level::Off, "k", "never an event level");
    kelvane::log::emit(Level::Error, "k", "kept");
    const auto records = capture.stop();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ends_with("ERROR k: kept\n"));
}

TEST(LogEmit, ClosedStderrDoesNotHurtTheCaller) {
    FreshLogging fresh;
    detail::reset_for_test(Level::Info, false);
    // Flushing first keeps stdio's buffered bytes from going out later through whatever fd 2
    // becomes; the saved duplicate lets the real stderr be put back.
    std::fflush(stderr);
    const int saved = dup(2);
    close(2);
    // The write to the closed descriptor fails, and emit must still return to the caller.
    kelvane::log::emit(Level::Error, "k", "nowhere to go");
    dup2(saved, 2);
    close(saved);
    StderrCapture capture;
    // A failed write is not remembered: once stderr is back, the next line is written.
    kelvane::log::emit(Level::Error, "k", "later lines are tried again");
    const auto records = capture.stop();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ends_with("ERROR k: later lines are tried again\n"));
}

}  // namespace
