// Float texts, string escapes and the compact and pretty layouts of the JSON writers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json.hpp"

namespace kelvane::json {
namespace {

// Pins the exact texts the JSON writers produce. A float held as f32 is written with its shortest
// 32-bit digits by the pretty writer and widened to double with 64-bit digits by the compact
// writer, while f64 values use 64-bit digits in both; NaN and infinities become null. Strings and
// keys share one escape scheme, objects keep insertion order and repeats, and the pretty layout
// indents nested containers by two spaces while keeping empty ones on one line.
constexpr float kF32Nan = std::numeric_limits<float>::quiet_NaN();
constexpr float kF32Inf = std::numeric_limits<float>::infinity();
constexpr double kF64Inf = std::numeric_limits<double>::infinity();

// One f32 value with its expected pretty and compact texts.
struct F32Case {
    float value;
    const char* pretty;   // 32-bit digits
    const char* compact;  // widened to 64 bits
};

// The 32-bit text turns to exponent form at 1e13, while 9999999e6 and 1.5e12 stay positional, and
// below 1e-6. The widened double stays positional up to its own 64-bit bounds and shows the stored
// float exactly, so 1e13f prints as 9999999827968.0.
TEST(JsonFloatText, F32InBothRenderings) {
    const F32Case cases[] = {
        {0.1f, "0.1", "0.10000000149011612"},
        {90.0f, "90.0", "90.0"},
        {250.0f, "250.0", "250.0"},
        {1234.5f, "1234.5", "1234.5"},
        {-0.25f, "-0.25", "-0.25"},
        {123456789.0f, "123456790.0", "123456792.0"},
        {1e13f, "1e+13", "9999999827968.0"},
        {2e13f, "2e+13", "19999999655936.0"},
        {1.5e12f, "1500000000000.0", "1500000026624.0"},
        {9999999e6f, "9999999000000.0", "9999998779392.0"},
        {1e-7f, "1e-7", "1.0000000116860974e-7"},
        {1.5e-7f, "1.5e-7", "1.500000053056283e-7"},
        {1e-6f, "0.000001", "9.999999974752427e-7"},
        {1e-5f, "0.00001", "9.999999747378752e-6"},
        {0.0f, "0.0", "0.0"},
        {-0.0f, "-0.0", "-0.0"},
        {std::numeric_limits<float>::max(), "3.4028235e+38", "3.4028234663852886e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45", "1.401298464324817e-45"},
        {kF32Nan, "null", "null"},
        {kF32Inf, "null", "null"},
        {-kF32Inf, "null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pretty);
        EXPECT_EQ(format_f32_pretty(c.value), c.pretty);
        EXPECT_EQ(format_f64(static_cast<double>(c.value)), c.compact);
        // The writers pick the rendering by kind.
        EXPECT_EQ(write_pretty(Value(c.value)), c.pretty);
        EXPECT_EQ(write_compact(Value(c.value)), c.compact);
    }
}

// The 64-bit text is positional from 1e-5 up to below 1e16, so 9999999999999998.0 stays positional
// and 1e16 becomes 1e+16. A whole number keeps a trailing .0, and a positive exponent carries a
// plus sign.
TEST(JsonFloatText, F64) {
    const std::pair<double, const char*> cases[] = {
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e-5, "0.00001"},
        {9.99e-6, "9.99e-6"},
        {0.5, "0.5"},
        {-1.5, "-1.5"},
        {100.0, "100.0"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-1.25e-300, "-1.25e-300"},
        {std::nan(""), "null"},
        {-kF64Inf, "null"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(format_f64(v), text);
        // A 64-bit member uses the 64-bit digits in both writers.
        EXPECT_EQ(write_pretty(Value(v)), text);
        EXPECT_EQ(write_compact(Value(v)), text);
    }
}

// narrow_to_f32 rounds to nearest. A double just below the halfway point to 2^128 rounds down to
// the float maximum, while the halfway point and anything above it become infinity. Tiny
// magnitudes flush to a zero that keeps its sign, and 1.5e-45 rounds up to the smallest subnormal.
TEST(JsonFloatText, NarrowToF32RoundsLikeIeee) {
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr double kInfFrom = 340282356779733661637539395458142568448.0;  // halfway to 2^128
    EXPECT_EQ(narrow_to_f32(0.1), 0.1f);
    EXPECT_EQ(narrow_to_f32(-2.5), -2.5f);
    EXPECT_EQ(narrow_to_f32(static_cast<double>(kMax)), kMax);
    EXPECT_EQ(narrow_to_f32(std::nextafter(kInfFrom, 0.0)), kMax);
    EXPECT_EQ(narrow_to_f32(-std::nextafter(kInfFrom, 0.0)), -kMax);
    EXPECT_EQ(narrow_to_f32(kInfFrom), kF32Inf);
    EXPECT_EQ(narrow_to_f32(1e300), kF32Inf);
    EXPECT_EQ(narrow_to_f32(-1e300), -kF32Inf);
    EXPECT_EQ(narrow_to_f32(kF64Inf), kF32Inf);
    EXPECT_TRUE(std::isnan(narrow_to_f32(std::nan(""))));
    EXPECT_EQ(narrow_to_f32(1e-50), 0.0f);
    EXPECT_TRUE(std::signbit(narrow_to_f32(-1e-50)));
    EXPECT_EQ(narrow_to_f32(1.5e-45), std::numeric_limits<float>::denorm_min());
}

// Integers print exactly across the full u64 and i64 ranges.
TEST(JsonWriter, Scalars) {
    EXPECT_EQ(write_compact(Value()), "null");
    EXPECT_EQ(write_compact(Value(true)), "true");
    EXPECT_EQ(write_compact(Value(false)), "false");
    EXPECT_EQ(write_compact(Value(0)), "0");
    EXPECT_EQ(write_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(write_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(write_compact(Value(-7)), "-7");
    // A non-negative signed integer is held as unsigned, as the reader holds it.
    EXPECT_EQ(Value(7).kind(), Kind::U64);
    EXPECT_EQ(Value(-7).kind(), Kind::I64);
}

TEST(JsonWriter, StringEscapes) {
    const std::pair<std::string, const char*> cases[] = {
        {"a\"b\\c\nd\x1b"
         "e\u00e9",
         "\"a\\\"b\\\\c\\nd\\u001be\u00e9\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"/ \x7f \xe2\x82\xac \xf0\x9f\x98\x80", "\"/ \x7f \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"", "\"\""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(write_compact(Value(in)), out);
        EXPECT_EQ(write_pretty(Value(in)), out);
    }
    // Keys are escaped the same way.
    EXPECT_EQ(write_compact(Value::object().push("a\"b", 1)), "{\"a\\\"b\":1}");
}

// A nested object holding a null, a NaN float, an array with an empty array and an empty object
// inside, an empty object and a negative integer, so that one value covers each layout rule.
Value sample_envelope() {
    Value position = Value::object().push("X", 0.1f).push("Y", 90.0f).push("Z", kF32Nan);
    Value list = Value::array().append(1).append(Value::array()).append(Value::object());
    return Value::object()
        .push("Instruction", "FRC_LinearMotion")
        .push("SequenceID", nullptr)
        .push("Position", std::move(position))
        .push("List", std::move(list))
        .push("Empty", Value::object())
        .push("Speed", -5);
}

// Each member or element goes on its own line, indented two spaces per level, with ": " after
// keys; empty containers stay as {} or [], and the f32 0.1 uses its 32-bit digits.
TEST(JsonWriter, PrettyLayout) {
    EXPECT_EQ(write_pretty(Value::object().push("Communication", "FRC_Connect")),
              "{\n  \"Communication\": \"FRC_Connect\"\n}");
    EXPECT_EQ(write_pretty(sample_envelope()),
              "{\n"
              "  \"Instruction\": \"FRC_LinearMotion\",\n"
              "  \"SequenceID\": null,\n"
              "  \"Position\": {\n"
              "    \"X\": 0.1,\n"
              "    \"Y\": 90.0,\n"
              "    \"Z\": null\n"
              "  },\n"
              "  \"List\": [\n"
              "    1,\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"Empty\": {},\n"
              "  \"Speed\": -5\n"
              "}");
    EXPECT_EQ(write_pretty(Value::object()), "{}");
    EXPECT_EQ(write_pretty(Value::array()), "[]");
    EXPECT_EQ(write_pretty(Value::array().append(Value::array().append(true))), "[\n  [\n    true\n  ]\n]");
}

TEST(JsonWriter, CompactLayout) {
    EXPECT_EQ(write_compact(Value::object().push("Communication", "FRC_Connect")),
              "{\"Communication\":\"FRC_Connect\"}");
    // The same envelope with no spaces, where the f32 0.1 shows its widened 64-bit digits and the
    // NaN prints as null.
    EXPECT_EQ(write_compact(sample_envelope()),
              "{\"Instruction\":\"FRC_LinearMotion\",\"SequenceID\":null,"
              "\"Position\":{\"X\":0.10000000149011612,\"Y\":90.0,\"Z\":null},"
              "\"List\":[1,[],{}],\"Empty\":{},\"Speed\":-5}");
    // Appending forms add to what is there.
    std::string out = "x";
    write_compact(Value(1), out);
    write_pretty(Value(2), out);
    EXPECT_EQ(out, "x12");
}

// push keeps every member, including a repeated key; find returns the first match in insertion
// order, or nullptr when none matches.
TEST(JsonWriter, DuplicateKeysAndOrderKept) {
    Value v = Value::object().push("b", 1).push("a", 2).push("b", 3);
    EXPECT_EQ(write_compact(v), "{\"b\":1,\"a\":2,\"b\":3}");
    ASSERT_NE(v.find("b"), nullptr);
    EXPECT_EQ(v.find("b")->get_u64(), 1u);
    EXPECT_EQ(v.find("c"), nullptr);
}

}  // namespace
}  // namespace kelvane::json
