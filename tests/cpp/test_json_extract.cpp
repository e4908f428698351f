// Typed extraction from parsed values and the record readers, with the reference texts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace kelvane::json {
namespace {

// Checks the typed extractors, the describe and error-text builders, and the struct readers
// against exact expected texts. Each helper parses text with parse_complete, runs one extractor
// and flattens the result to one string, so a case table can compare it directly; a text that
// fails to parse records a test failure and yields a default Value. read_reply shows the callback
// contract of read_struct: the callback gets a field index into the StructField table and the
// member's value, and an error it returns ends the read. ObjectReader is driven by hand to show
// how take assigns indices and how finish reports what is still missing.
Value parsed(std::string_view text) {
    auto v = parse_complete(text);
    EXPECT_TRUE(v) << text << ": " << v.error().text();
    return v ? *v : Value();
}

// The error text of a failed extraction, or "ok" and the value.
template <class F>
std::string outcome(F&& extract, std::string_view text) {
    // The extractor's success type picks the rendering. A string is appended as is, a float is
    // widened to double and goes through format_f64 (so an f32 0.1 shows as 0.10000000149011612),
    // and an integer goes through std::to_string. A failure returns only the error text, with no
    // "ok" prefix.
    auto r = extract(parsed(text));
    if (!r) return r.error().text();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*r)>, std::string>)
        return "ok " + *r;
    else if constexpr (std::is_floating_point_v<std::remove_cvref_t<decltype(*r)>>)
        return "ok " + format_f64(static_cast<double>(*r));
    else
        return "ok " + std::to_string(*r);
}

// Integer extraction accepts only integer kinds within the target's range. A float-kinded value is
// a type error even when it is whole, as with 5e0 or -0, while an integer outside the range is a
// value error. 18446744073709551616 exceeds u64, so the reader holds it as a float and the u64
// error is a type error quoting its double text.
TEST(JsonExtract, IntegerWidthsAndTypes) {
    // One row: an extractor wrapper, an input text and the exact expected outcome string.
    struct Case {
        std::function<std::string(std::string_view)> run;
        const char* in;
        const char* out;
    };
    // Each lambda wraps one extractor so that every row of the table can share the same
    // std::function type.
    auto u8 = [](std::string_view t) { return outcome(as_u8, t); };
    auto u16 = [](std::string_view t) { return outcome(as_u16, t); };
    auto u32 = [](std::string_view t) { return outcome(as_u32, t); };
    auto u64 = [](std::string_view t) { return outcome(as_u64, t); };
    auto i8 = [](std::string_view t) { return outcome(as_i8, t); };
    auto i16 = [](std::string_view t) { return outcome(as_i16, t); };
    auto i32 = [](std::string_view t) { return outcome(as_i32, t); };
    auto i64 = [](std::string_view t) { return outcome(as_i64, t); };
    const Case cases[] = {
        {u8, "255", "ok 255"},
        {u8, "256", "invalid value: integer `256`, expected u8"},
        {u8, "true", "invalid type: boolean `true`, expected u8"},
        {u16, "65535", "ok 65535"},
        {u16, "70000", "invalid value: integer `70000`, expected u16"},
        {u16, "1.5", "invalid type: floating point `1.5`, expected u16"},
        {u16, "-1", "invalid value: integer `-1`, expected u16"},
        {u32, "4294967295", "ok 4294967295"},
        {u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {u32, "\"x\"", "invalid type: string \"x\", expected u32"},
        {u32, "\"0\"", "invalid type: string \"0\", expected u32"},
        {u32, "0.0", "invalid type: floating point `0.0`, expected u32"},
        {u32, "-0", "invalid type: floating point `-0.0`, expected u32"},
        {u32, "5e0", "invalid type: floating point `5.0`, expected u32"},
        {u32, "1e-7", "invalid type: floating point `1e-7`, expected u32"},
        {u32, "1e20", "invalid type: floating point `1e20`, expected u32"},
        {u32, "123456789012.5", "invalid type: floating point `123456789012.5`, expected u32"},
        {u32, "null", "invalid type: null, expected u32"},
        {u32, "false", "invalid type: boolean `false`, expected u32"},
        {u32, "[0]", "invalid type: sequence, expected u32"},
        {u32, "{}", "invalid type: map, expected u32"},
        {u64, "18446744073709551615", "ok 18446744073709551615"},
        {u64, "-1", "invalid value: integer `-1`, expected u64"},
        {u64, "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {i8, "-128", "ok -128"},
        {i8, "127", "ok 127"},
        {i8, "-129", "invalid value: integer `-129`, expected i8"},
        {i8, "128", "invalid value: integer `128`, expected i8"},
        {i8, "1.0", "invalid type: floating point `1.0`, expected i8"},
        {i16, "-32768", "ok -32768"},
        {i16, "40000", "invalid value: integer `40000`, expected i16"},
        {i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {i64, "-9223372036854775808", "ok -9223372036854775808"},
        {i64, "9223372036854775807", "ok 9223372036854775807"},
        {i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
    };
    // The input is streamed into the failure message so that a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.out) << c.in;
}

// f32 reads accept any number kind and round to the nearest float. 16777217 cannot be represented
// and rounds to 2^24 = 16777216, and 1e39 exceeds the float range, becomes infinity and prints as
// null. as_string and as_bool accept only their own kind.
TEST(JsonExtract, FloatsTextsAndBooleans) {
    auto f32 = [](std::string_view t) { return outcome(as_f32, t); };
    auto f64 = [](std::string_view t) { return outcome(as_f64, t); };
    auto str = [](std::string_view t) { return outcome(as_string, t); };
    EXPECT_EQ(f32("2"), "ok 2.0");
    EXPECT_EQ(f32("-3"), "ok -3.0");
    EXPECT_EQ(f32("0.1"), "ok 0.10000000149011612");
    EXPECT_EQ(f32("16777217"), "ok 16777216.0");
    EXPECT_EQ(f32("1e39"), "ok null");  // an infinity
    EXPECT_EQ(f32("null"), "invalid type: null, expected f32");
    EXPECT_EQ(f32("\"1\""), "invalid type: string \"1\", expected f32");
    EXPECT_EQ(f64("0.1"), "ok 0.1");
    EXPECT_EQ(f64("7"), "ok 7.0");
    EXPECT_EQ(f64("true"), "invalid type: boolean `true`, expected f64");
    EXPECT_EQ(str("\"\""), "ok ");
    EXPECT_EQ(str("\"ab\""), "ok ab");
    EXPECT_EQ(str("1"), "invalid type: integer `1`, expected a string");
    // A Value built straight from a float is accepted by as_f32 as well as parsed numbers.
    EXPECT_TRUE(as_f32(Value(0.5f)));
    // A double far beyond the float range saturates to an infinity of its own sign instead of
    // failing.
    EXPECT_EQ(*as_f32(Value(-1e300)), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(*as_bool(parsed("true")), true);
    EXPECT_EQ(as_bool(parsed("1")).error().text(), "invalid type: integer `1`, expected a boolean");
}

TEST(JsonExtract, DescribeQuotesStringsLikeTheReference) {
    EXPECT_EQ(describe(Value("a\"b\\c\n\t\r")), "string \"a\\\"b\\\\c\\n\\t\\r\"");
    EXPECT_EQ(describe(Value(std::string("\0\x1b\x7f", 3))), "string \"\\0\\u{1b}\\u{7f}\"");
    EXPECT_EQ(describe(Value("\xc2\x85 \xc3\xa9'")), "string \"\\u{85} \xc3\xa9'\"");
    EXPECT_EQ(describe(Value(std::nan(""))), "floating point `NaN`");
    EXPECT_EQ(describe(Value(-std::numeric_limits<double>::infinity())), "floating point `-inf`");
    EXPECT_EQ(describe(Value(0.1f)), "floating point `0.10000000149011612`");
}

// invalid_type and invalid_value each put the describe text of the value first, then append the
// expectation string after ", expected".
TEST(JsonExtract, ErrorTexts) {
    EXPECT_EQ(missing_field("ErrorID").text(), "missing field `ErrorID`");
    EXPECT_EQ(duplicate_field("Command").text(), "duplicate field `Command`");
    EXPECT_EQ(invalid_type(Value(1.5), "internally tagged enum CommandResponse").text(),
              "invalid type: floating point `1.5`, expected internally tagged enum CommandResponse");
    EXPECT_EQ(invalid_value(Value(21), "variant index 0 <= i < 21").text(),
              "invalid value: integer `21`, expected variant index 0 <= i < 21");
    EXPECT_EQ(invalid_type(Value(-1), "variant identifier").text(),
              "invalid type: integer `-1`, expected variant identifier");

    constexpr std::array<std::string_view, 4> four = {"FRC_Connect", "FRC_Disconnect", "FRC_Terminate",
                                                      "FRC_SystemFault"};
    // unknown_variant words the candidates by count: several are joined by commas after "one of",
    // two are joined by "or", one is named alone, and none gives "there are no variants".
    EXPECT_EQ(unknown_variant("frc_terminate", four).text(),
              "unknown variant `frc_terminate`, expected one of `FRC_Connect`, `FRC_Disconnect`, "
              "`FRC_Terminate`, `FRC_SystemFault`");
    EXPECT_EQ(unknown_variant("x", std::span(four).first(2)).text(),
              "unknown variant `x`, expected `FRC_Connect` or `FRC_Disconnect`");
    EXPECT_EQ(unknown_variant("x", std::span(four).first(1)).text(), "unknown variant `x`, expected `FRC_Connect`");
    EXPECT_EQ(unknown_variant("x", {}).text(), "unknown variant `x`, there are no variants");
    EXPECT_EQ(unknown_field("ErrorID", {}).text(), "unknown field `ErrorID`, there are no fields");
    // struct_length_text uses "element" for a count of 1 and "elements" otherwise.
    EXPECT_EQ(struct_length_text("FrcAbortResponse", 1), "struct FrcAbortResponse with 1 element");
    EXPECT_EQ(struct_length_text("FrcGetStatusResponse", 8), "struct FrcGetStatusResponse with 8 elements");
}

// A record of the command-reply shape: one required and one optional field.
struct Reply {
    // Set from field index 0.
    std::uint32_t error_id = 0;
    // Set from field index 1; left empty when the member is missing or null.
    std::optional<std::uint8_t> group;
};

// A field's position in this table is the index the callback receives: 0 for ErrorID and 1 for
// Group. The true flag marks Group as optional, so its absence is not a missing-field error.
constexpr std::array<StructField, 2> kReplyFields = {{{"ErrorID"}, {"Group", true}}};

// Reads text as the reply record and returns either the error text or "ok" with the fields, adding
// " group N" only when Group was set.
std::string read_reply(std::string_view text) {
    Reply r;
    auto res = read_struct(parsed(text), "FrcSetUFrameUToolResponse", kReplyFields,
                           [&](std::size_t field, const Value& v) -> std::expected<void, Error> {
                               // The table has only two fields, so any index other than 0 is
                               // Group.
                               if (field == 0) {
                                   auto n = as_u32(v);
                                   if (!n) return std::unexpected(n.error());
                                   r.error_id = *n;
                                   return {};
                               }
                               if (v.is_null()) return {};  // null leaves the group absent
                               auto n = as_u8(v);
                               if (!n) return std::unexpected(n.error());
                               r.group = *n;
                               return {};
                           });
    if (!res) return res.error().text();
    return "ok " + std::to_string(r.error_id) + (r.group ? " group " + std::to_string(*r.group) : "");
}

// The object form ignores unknown members such as Command and SequenceID, treats a null Group as
// absent, matches names by exact case and rejects a repeated name. A value that is neither object
// nor array is a type error naming the struct. Members are checked in document order, so Group 300
// fails before ErrorID -1 is reached.
TEST(JsonRecords, ObjectForm) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":3})", "ok 3"},
        {R"({"Group":2,"ErrorID":3,"SequenceID":[1,{}],"Instruction":"x"})", "ok 3 group 2"},
        {R"({"ErrorID":3,"Group":null})", "ok 3"},
        {R"({"ErrorID":1,"ErrorID":2})", "duplicate field `ErrorID`"},
        {R"({"ErrorID":3,"Group":null,"Group":1})", "duplicate field `Group`"},
        {R"({"Group":1})", "missing field `ErrorID`"},
        {R"({})", "missing field `ErrorID`"},
        {R"({"errorid":1})", "missing field `ErrorID`"},
        // the first bad member in document order wins; the repeat is not examined
        {R"({"ErrorID":"x","ErrorID":1})", "invalid type: string \"x\", expected u32"},
        {R"({"ErrorID":1,"ErrorID":"x"})", "duplicate field `ErrorID`"},
        {R"({"Group":300,"ErrorID":-1})", "invalid value: integer `300`, expected u8"},
        {R"({"Group":1.0})", "invalid type: floating point `1.0`, expected u8"},
        {R"("x")", "invalid type: string \"x\", expected struct FrcSetUFrameUToolResponse"},
        {R"(null)", "invalid type: null, expected struct FrcSetUFrameUToolResponse"},
        {R"(7)", "invalid type: integer `7`, expected struct FrcSetUFrameUToolResponse"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(read_reply(in), out) << in;
}

// In the array form, elements map to fields by position. An empty array reports the struct with
// the table's field count, too many elements report the sequence length, and each element goes
// through the same callback as a member would.
TEST(JsonRecords, ArrayForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"[0]", "ok 0"},
        {"[0, 5]", "ok 0 group 5"},
        {"[0, null]", "ok 0"},
        {"[]", "invalid length 0, expected struct FrcSetUFrameUToolResponse with 2 elements"},
        {"[0, 1, 2]", "invalid length 3, expected 2 elements in sequence"},
        {"[\"0\"]", "invalid type: string \"0\", expected u32"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(read_reply(in), out) << in;

    // A tag element taken off first; a one-field record counts "element".
    Value v = parsed(R"(["FRC_Abort", 0, 1])");
    constexpr std::array<StructField, 1> abort_fields = {{{"ErrorID"}}};
    // The callback only validates the element; these checks are about lengths, not stored values.
    auto fill = [](std::size_t, const Value& e) -> std::expected<void, Error> {
        if (auto n = as_u32(e); !n) return std::unexpected(n.error());
        return {};
    };
    // Once the tag element is dropped, two elements remain for a one-field table, so the first
    // call reports length 2; first(0) and first(1) cover the empty and the exact cases.
    auto rest = std::span(v.get_array()).subspan(1);
    EXPECT_EQ(read_struct_elements(rest, "FrcAbortResponse", abort_fields, fill).error().text(),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(read_struct_elements(rest.first(0), "FrcAbortResponse", abort_fields, fill).error().text(),
              "invalid length 0, expected struct FrcAbortResponse with 1 element");
    EXPECT_TRUE(read_struct_elements(rest.first(1), "FrcAbortResponse", abort_fields, fill));
}

// take returns the table index for a known name, npos for an unknown one, and an error on a second
// take of the same name. finish can be called more than once and reports the first required field,
// in table order, that has not been taken.
TEST(JsonRecords, MissingFieldsReportedInDeclarationOrder) {
    constexpr std::array<StructField, 4> fields = {{{"ErrorID"}, {"ServoReady"}, {"Group", true}, {"NumberUFrame"}}};
    ObjectReader reader(fields);
    EXPECT_EQ(*reader.take("ErrorID"), 0u);
    EXPECT_EQ(*reader.take("Other"), ObjectReader::npos);
    EXPECT_TRUE(reader.taken(0));
    EXPECT_FALSE(reader.taken(1));
    // ServoReady at index 1 is the first required field not yet taken, ahead of NumberUFrame at
    // index 3.
    EXPECT_EQ(reader.finish().error().text(), "missing field `ServoReady`");
    EXPECT_EQ(*reader.take("NumberUFrame"), 3u);
    EXPECT_EQ(reader.take("NumberUFrame").error().text(), "duplicate field `NumberUFrame`");
    EXPECT_EQ(*reader.take("ServoReady"), 1u);
    EXPECT_TRUE(reader.finish());  // the optional field may stay absent
}

}  // namespace
}  // namespace kelvane::json
