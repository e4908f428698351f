// The JSON reader: values and number kinds, every error text with its position,
// nesting limit, trailing rules and source offsets.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "common/json.hpp"

namespace kelvane::json {
namespace {

// Exercises the JSON parser: exact error texts with their line and column, the nesting limit,
// whitespace and trailing rules, how each number text maps to U64, I64 or F64, string escapes,
// member order, source offsets, and round trips through the writers. error_text turns any
// parse_complete result into a single string: the compact text of a success after "ok: ", or the
// error text. In the expected texts the column counts the bytes already read on the current line,
// so "x" fails at column 1 and an empty input at column 0.
std::string error_text(std::string_view in) {
    auto r = parse_complete(in);
    if (r) return "ok: " + write_compact(*r);
    return r.error().text();
}

// Input and exact expected error text; reused by the saturating test for its still-failing rows.
struct ErrorCase {
    std::string input;
    const char* text;
};

// Rows are grouped by the construct being parsed. Each text names what was being parsed when input
// ran out, or what was expected instead, with the reader's position. For example, "[1,]" has read
// four bytes when it meets the bracket after the comma, so the trailing comma is at column 4, and
// "1e400" is known to be out of range only after its fifth byte.
TEST(JsonReader, ErrorTextsAndPositions) {
    const ErrorCase cases[] = {
        // values
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"  }", "expected value at line 1 column 3"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru e", "expected ident at line 1 column 4"},
        {"f", "EOF while parsing a value at line 1 column 1"},
        // lists
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,\n ]", "trailing comma at line 2 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        // objects
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        // strings
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"{\"k\xc3\":1}", "invalid unicode code point at line 1 column 5"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        // an escape between an ASCII piece and a bad raw byte, and a bad byte after a long ASCII run
        {"\"ab\\ncd\xff\"", "invalid unicode code point at line 1 column 9"},
        {"\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
        {"\"0123456789abcdefgh\xe2\x82\"", "invalid unicode code point at line 1 column 22"},
        // numbers
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1.5e400", "number out of range at line 1 column 8"},
        {"0.00001e400", "number out of range at line 1 column 11"},
        {"[1.7976931348623159e308]", "number out of range at line 1 column 23"},
        // the exponent overflows 32 bits at its tenth digit
        {"1e99999999999", "number out of range at line 1 column 12"},
        // trailing
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"1x", "trailing characters at line 1 column 2"},
        {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
        {"[1]]", "trailing characters at line 1 column 4"},
    };
    // The input is printed on failure so that the failing row shows.
    for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.text) << "input: " << c.input;
}

// 127 nested arrays parse, and a 128th opening bracket fails at its own column, so even 100000
// brackets stop at column 128 instead of nesting further.
TEST(JsonReader, NestingLimit) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_complete(nested(127, '[', ']')));
    EXPECT_EQ(error_text(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(error_text(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");

    // Objects count alike: 127 levels read, the 128th fails at its brace.
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(parse_complete(objects));
    std::string deeper;
    for (int i = 0; i < 127; ++i) deeper += "{\"a\":";
    deeper += "[1]" + std::string(127, '}');
    // Each level "{\"a\":" is five bytes, so after 127 levels the extra bracket sits at column 127
    // * 5 + 1 = 636.
    EXPECT_EQ(error_text(deeper), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));

    // Depth is released on the way out: siblings do not add up.
    std::string siblings = "[" + nested(126, '[', ']') + "," + nested(126, '[', ']') + "]";
    // Two 126-deep runs inside one outer array each reach depth 127 but never 128 together, which
    // passes only if depth is released as each container closes.
    EXPECT_TRUE(parse_complete(siblings));
}

// parse stops right after the value and reports its end offset (7 here, just past the closing
// brace) without looking further. expect_end then skips space, tab, CR and LF and fails on
// anything else, giving its position in the full text. Form feed and vertical tab count as
// ordinary bytes.
TEST(JsonReader, TrailingRules) {
    auto p = parse("{\"a\":1} \t\r\n x");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->end, 7u);
    auto end = expect_end("{\"a\":1} \t\r\n x", p->end);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "trailing characters at line 2 column 2");
    // Only whitespace follows offset 2, so this succeeds.
    EXPECT_TRUE(expect_end("{} \t\r\n", 2));
    EXPECT_TRUE(parse_complete(" \t\r\n[1] \t\r\n"));
    // Other whitespace-like bytes are not whitespace.
    EXPECT_EQ(error_text("1\f"), "trailing characters at line 1 column 2");
    EXPECT_EQ(error_text("\v1"), "expected value at line 1 column 1");
}

// A plain digit run becomes U64, a negative digit run that fits becomes I64, and anything with a
// fraction or exponent, or a negative zero, becomes F64. An integer too large for its integer kind
// becomes F64 instead of failing. Magnitudes below the double range round to a zero that keeps its
// sign, 2.5e-324 rounds to the smallest subnormal, and a zero mantissa makes even a huge exponent
// zero.
TEST(JsonReader, NumberKinds) {
    struct Case {
        const char* in;
        Kind kind;
        std::uint64_t bits;  // u64 value, i64 bits, or double bits
    };
    auto dbits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    const Case cases[] = {
        {"0", Kind::U64, 0},
        {"5", Kind::U64, 5},
        {"18446744073709551615", Kind::U64, 18446744073709551615u},
        {"-5", Kind::I64, static_cast<std::uint64_t>(std::int64_t{-5})},
        {"-9223372036854775808", Kind::I64, std::uint64_t{1} << 63},
        {"-0", Kind::F64, dbits(-0.0)},
        {"5.0", Kind::F64, dbits(5.0)},
        {"1e3", Kind::F64, dbits(1000.0)},
        {"1E+3", Kind::F64, dbits(1000.0)},
        {"25e-1", Kind::F64, dbits(2.5)},
        {"0.1", Kind::F64, dbits(0.1)},
        {"-0.0", Kind::F64, dbits(-0.0)},
        {"18446744073709551616", Kind::F64, dbits(18446744073709551616.0)},
        {"-9223372036854775809", Kind::F64, dbits(-9223372036854775809.0)},
        {"123456789012345678901234567890.5e-10", Kind::F64, dbits(123456789012345678901234567890.5e-10)},
        {"1.7976931348623157e308", Kind::F64, dbits(1.7976931348623157e308)},
        {"5e-324", Kind::F64, dbits(5e-324)},
        {"2.5e-324", Kind::F64, dbits(5e-324)},
        {"1e-400", Kind::F64, dbits(0.0)},
        {"-1e-400", Kind::F64, dbits(-0.0)},
        {"0e99999999999", Kind::F64, dbits(0.0)},
        {"0.000e400", Kind::F64, dbits(0.0)},
        {"1e-99999999999", Kind::F64, dbits(0.0)},
        {"-1e-99999999999", Kind::F64, dbits(-0.0)},
        {"100000e-400", Kind::F64, dbits(0.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto v = parse_complete(c.in);
        ASSERT_TRUE(v) << v.error().text();
        ASSERT_EQ(v->kind(), c.kind);
        // bits holds the raw payload of whichever kind was read, so one comparison covers all
        // three kinds.
        std::uint64_t bits = 0;
        if (c.kind == Kind::U64) bits = v->get_u64();
        if (c.kind == Kind::I64) bits = static_cast<std::uint64_t>(v->get_i64());
        if (c.kind == Kind::F64) bits = dbits(v->get_f64());
        EXPECT_EQ(bits, c.bits);
    }
}

// The saturating reader takes a number beyond the double range as an infinity of its sign, wherever it
// stands, and reads everything else, failures included, as the strict reader does.
TEST(JsonReader, SaturatingReadsHugeNumbersAsInfinities) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, double> huge[] = {
        {"1e400", inf},          {"-1.5e400", -inf},        {"0.00001e400", inf},
        {"1e99999999999", inf},  {"-1e99999999999", -inf},  {"1.7976931348623159e308", inf},
        {"1e-400", 0.0},         {"1.5", 1.5},
    };
    for (const auto& [in, want] : huge) {
        SCOPED_TRACE(in);
        auto v = parse_complete_saturating(in);
        ASSERT_TRUE(v) << v.error().text();
        ASSERT_EQ(v->kind(), Kind::F64);
        EXPECT_EQ(v->get_f64(), want);
    }
    // Inside a document the infinity is kept while the other members still read; the compact
    // writer prints the infinity as null.
    auto object = parse_complete_saturating("{\"Command\":\"FRC_ReadDIN\",\"PortValue\":[1e999],\"ErrorID\":7}");
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(object->find("Command")->get_string(), "FRC_ReadDIN");
    EXPECT_EQ(object->find("ErrorID")->get_u64(), 7u);
    EXPECT_EQ(write_compact(*object), "{\"Command\":\"FRC_ReadDIN\",\"PortValue\":[null],\"ErrorID\":7}");
    // Only out-of-range numbers behave differently; syntax errors, truncation and trailing bytes
    // keep the strict texts and positions.
    const ErrorCase still_failing[] = {
        {"01", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"[1e999", "EOF while parsing a list at line 1 column 6"},
        {"1e999 x", "trailing characters at line 1 column 7"},
    };
    for (const ErrorCase& c : still_failing) {
        auto v = parse_complete_saturating(c.input);
        ASSERT_FALSE(v) << c.input;
        EXPECT_EQ(v.error().text(), c.text) << c.input;
    }
}

TEST(JsonReader, StringsAndEscapes) {
    const std::pair<const char*, std::string> cases[] = {
        {R"("")", ""},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "\u00e9\u20ac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f\"", "raw \xc3\xa9 \xf0\x9f\x98\x80 \x7f"},
    };
    for (const auto& [in, out] : cases) {
        auto v = parse_complete(in);
        ASSERT_TRUE(v) << in << ": " << v.error().text();
        ASSERT_TRUE(v->is_string());
        EXPECT_EQ(v->get_string(), out);
    }
}

// An object keeps its members as an ordered list of pairs, so a repeated key appears twice, and
// both the order and the repeat survive a compact write.
TEST(JsonReader, StructureKeepsOrderAndDuplicates) {
    auto v = parse_complete(R"( {"b": [true, false, null], "a": {}, "b": "x"} )");
    ASSERT_TRUE(v);
    const auto& members = v->get_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[1].first, "a");
    EXPECT_EQ(members[2].first, "b");
    EXPECT_EQ(members[0].second, Value(Value::Array{Value(true), Value(false), Value()}));
    EXPECT_EQ(members[2].second, Value("x"));
    EXPECT_EQ(write_compact(*v), R"({"b":[true,false,null],"a":{},"b":"x"})");
}

// Each Value records the begin and end byte offsets of its own text in the source, without
// surrounding whitespace. stop_offset is the end for a scalar and the begin for a container.
TEST(JsonReader, SourceOffsets) {
    const std::string text = "  {\"a\" : [1, \"xy\"], \"b\":null}";
    auto p = parse(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value.begin(), 2u);
    EXPECT_EQ(p->value.end(), text.size());
    const Value& a = *p->value.find("a");
    EXPECT_EQ(text.substr(a.begin(), a.end() - a.begin()), "[1, \"xy\"]");
    const Value& xy = a.get_array()[1];
    EXPECT_EQ(text.substr(xy.begin(), xy.end() - xy.begin()), "\"xy\"");
    // Typed reads stop after a scalar and before a container.
    EXPECT_EQ(stop_offset(xy), xy.end());
    EXPECT_EQ(stop_offset(a), a.begin());

    Error e = locate(missing_field("ErrorID"), text, p->value.end());
    EXPECT_EQ(e.text(), "missing field `ErrorID` at line 1 column 29");
    // An error that already has a position keeps it.
    EXPECT_EQ(locate(e, text, 0).text(), e.text());
    EXPECT_EQ(position_at("ab\ncd\n", 4).line, 2u);
    EXPECT_EQ(position_at("ab\ncd\n", 4).column, 1u);
    EXPECT_EQ(position_at("ab\ncd\n", 6).line, 3u);
    EXPECT_EQ(position_at("ab\ncd\n", 6).column, 0u);
}

TEST(JsonReader, RoundTripThroughWriters) {
    const char* texts[] = {
        R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":1,"MinorVersion":0})",
        R"([1,-2,3.5,-0.0,1e+300,"\u0001",{"k":[{}]},[],null,true])",
    };
    for (const char* t : texts) {
        auto v = parse_complete(t);
        ASSERT_TRUE(v);
        EXPECT_EQ(write_compact(*v), t);
        auto again = parse_complete(write_pretty(*v));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *v);
    }
}

}  // namespace
}  // namespace kelvane::json
