// Tests of ASG scalar decoding: full and partial element decodes, arrays, text fields and word packing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hmi/proto/asg/value.hpp"
#include "log_capture.hpp"

namespace kelvane::hmi::asg {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps the payload in an extended-response body under a default header. This lets the decoders be
// fed raw bytes through from_message and many_from_message.
Message reply_with(Bytes payload) {
    ExtRespBody body;
    body.payload = std::move(payload);
    return Message{Header{}, body};
}

// Fills `head` with zero bytes up to `len`. resize would also cut a longer head down to `len`.
// Tests pass 80 to fill a String field exactly and 90 to give the decoder more than it takes.
Bytes padded(Bytes head, size_t len) {
    head.resize(len, 0);
    return head;
}

// Runs `f` with ERROR-and-above logging captured and gives the captured records.
template <class F>
std::vector<std::string> logged(F&& f, log::Level level = log::Level::Error) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(level);
    testing::StderrCapture cap;
    f();
    return cap.stop();
}

// Returns true when one single record contains both `a` and `b`. An empty `b` matches every
// record, because finding an empty view always succeeds at 0.
bool has_line(const std::vector<std::string>& lines, std::string_view a, std::string_view b = {}) {
    for (const auto& l : lines)
        if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
}

// Each tag's numeric code must equal its row position, 0 through 8, and tag_name must give the
// enumerator's own spelling.
TEST(HmiAsgValue, TagNames) {
    const std::pair<AsgTag, std::string_view> rows[] = {
        {AsgTag::Integer, "Integer"}, {AsgTag::Short, "Short"},       {AsgTag::Byte, "Byte"},
        {AsgTag::Real, "Real"},       {AsgTag::Bool, "Bool"},         {AsgTag::String, "String"},
        {AsgTag::Position, "Position"}, {AsgTag::Alarm, "Alarm"},     {AsgTag::Program, "Program"},
    };
    // The code counts up alongside the rows, so the list order is the expected code order.
    uint8_t code = 0;
    for (const auto& [tag, name] : rows) {
        EXPECT_EQ(static_cast<uint8_t>(tag), code++);
        EXPECT_EQ(tag_name(tag), name);
    }
}

TEST(HmiAsgValue, ScalarDecodersAndShortInput) {
    // The fifth byte 0xAA is spare input. Each decoder must stop at its own width and report that
    // width as `.second`. For i32, the little-endian bytes 34 12 78 56 give 0x56781234.
    const Bytes four{0x34, 0x12, 0x78, 0x56, 0xAA};
    EXPECT_EQ(*unpack_i32(four), std::pair(int32_t{0x56781234}, size_t{4}));
    EXPECT_EQ(*unpack_i16(four), std::pair(int16_t{0x1234}, size_t{2}));
    EXPECT_EQ(*unpack_u16(Bytes{0xFF, 0xFF}), std::pair(uint16_t{0xFFFF}, size_t{2}));
    // The same two bytes FF FF decode as 65535 unsigned and as -1 signed.
    EXPECT_EQ(*unpack_i16(Bytes{0xFF, 0xFF}), std::pair(int16_t{-1}, size_t{2}));
    // Any nonzero byte reads as true, not just 1.
    EXPECT_EQ(*unpack_bool(Bytes{7}), std::pair(true, size_t{1}));
    EXPECT_EQ(*unpack_bool(Bytes{0}), std::pair(false, size_t{1}));
    // Bytes 00 00 C0 3F are the little-endian IEEE pattern 0x3FC00000, which is 1.5f.
    EXPECT_EQ(unpack_f32(Bytes{0x00, 0x00, 0xC0, 0x3F})->first, 1.5f);

    // `fails` runs one decode on input shorter than its type needs and returns true if the decode
    // produced an error. `message` and `got` are texts that some captured record must contain.
    struct Row {
        std::function<bool()> fails;
        std::string message;
        std::string got;
    };
    const Row rows[] = {
        {[] { return !unpack_i32(Bytes{1, 2, 3}); }, "expected at least 4 bytes for i32", "got=3"},
        {[] { return !unpack_f32(Bytes{1}); }, "expected at least 4 bytes for f32", "got=1"},
        {[] { return !unpack_i16(Bytes{1}); }, "expected at least 2 bytes for i16", "got=1"},
        {[] { return !unpack_u16(Bytes{}); }, "expected at least 2 bytes for u16", "got=0"},
        {[] { return !unpack_bool(Bytes{}); }, "expected at least 1 byte for bool", "got=0"},
        {[] { return !unpack_string(Bytes(79, 'a')); }, "expected at least 80 bytes for String", "got=79"},
    };
    for (const auto& row : rows) {
        bool failed = false;
        // The decode runs inside `logged`, so the error record it writes can be checked below.
        const auto lines = logged([&] { failed = row.fails(); });
        EXPECT_TRUE(failed) << row.message;
        EXPECT_TRUE(has_line(lines, "Malformed response: " + row.message, row.got)) << row.message;
        // Every such record must also name the module path of the ASG decoders.
        EXPECT_TRUE(has_line(lines, "kelvane::hmi::proto::asg")) << row.message;
    }
    // The returned error equals the plain malformed_response value. The details appear only in the
    // log record.
    EXPECT_EQ(unpack_i32(Bytes{}).error(), HmiError::malformed_response());
}

TEST(HmiAsgValue, StringDecoding) {
    struct Row {
        Bytes bytes;
        std::string text;
    };
    // The first NUL ends the text: 41 42 00 43 44 gives "AB". Eighty non-NUL bytes are all kept.
    // The invalid byte 0xFF and the truncated sequence E2 82 each become one U+FFFD (EF BF BD).
    // Trailing spaces are kept. A 90-byte input still yields only the first 80 bytes.
    const Row rows[] = {
        {padded({0x41, 0x42, 0x00, 0x43, 0x44}, 80), "AB"},
        {Bytes(80, 'x'), std::string(80, 'x')},
        {padded({'a', 0xFF, 'b'}, 80), "a\xEF\xBF\xBD" "b"},
        {padded({'h', 'i', ' ', ' '}, 80), "hi  "},
        {padded({0xE2, 0x82}, 80), "\xEF\xBF\xBD"},
        {padded({0xC3, 0xA9}, 90), "\xC3\xA9"},
    };
    for (const auto& row : rows) {
        const auto value = unpack_string(row.bytes);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->first, row.text);
        // The consumed count is 80 in every row, whatever the text length or input length.
        EXPECT_EQ(value->second, 80u);
    }
}

// The second argument is the start offset and the third the view size, as the log fields in
// PartialElementDecodes show. With start 0 these reads decode a whole element whether the view is
// 0, 2 or 40.
TEST(HmiAsgValue, FullElementDecodes) {
    // The extra bytes 9 9 after the four-byte Integer are ignored.
    EXPECT_EQ(*from_message<int32_t>(reply_with({1, 0, 0, 0, 9, 9}), 0, 0), 1);
    EXPECT_EQ(*from_message<int16_t>(reply_with({0x34, 0x12, 0x78, 0x56}), 0, 2), 0x1234);
    EXPECT_EQ(*from_message<int8_t>(reply_with({0xFF, 0, 0, 0}), 1, 0), -1);
    // The result is true although the first byte is 0: the 1 in the second byte of the 32-bit slot
    // counts.
    EXPECT_EQ(*from_message<bool>(reply_with({0, 1, 0, 0}), 0, 0), true);
    EXPECT_EQ(*from_message<bool>(reply_with({0, 0, 0, 0}), 0, 0), false);
    // Bytes 00 00 80 BF form 0xBF800000, which is -1.0f.
    EXPECT_EQ(*from_message<float>(reply_with({0, 0, 0x80, 0xBF}), 0, 0), -1.0f);
    EXPECT_EQ(*from_message<std::string>(reply_with(padded({'o', 'k'}, 80)), 0, 40), "ok");

    // Short, Byte and Bool read a whole 32-bit slot.
    EXPECT_FALSE(from_message<int16_t>(reply_with({1, 2}), 0, 0));
    EXPECT_FALSE(from_message<bool>(reply_with({1}), 0, 0));
    bool failed = false;
    // The failure from a three-byte Integer writes the same length record as unpack_i32 does, with
    // got=3.
    const auto lines = logged([&] { failed = !from_message<int32_t>(reply_with({1, 2, 3}), 0, 0); });
    EXPECT_TRUE(failed);
    EXPECT_TRUE(has_line(lines, "for i32", "got=3"));
}

TEST(HmiAsgValue, PartialElementDecodes) {
    // The slice lands at its own offset; the rest of the variable reads as zero.
    EXPECT_EQ(*from_message<int32_t>(reply_with({0x34, 0x12}), 2, 2), 0x12340000);
    // A Short at offset 2 with a view of 0 takes nothing from the payload and reads 0.
    EXPECT_EQ(*from_message<int16_t>(reply_with({0x34, 0x12}), 2, 0), 0);
    // The text lands at offset 2, so the zeroed byte at offset 0 ends the string at once, giving
    // "".
    EXPECT_EQ(*from_message<std::string>(reply_with({'a', 'b', 'c'}), 2, 3), "");
    // Start 0 takes the full-element path, giving 0x3F800000, which is 1.0f.
    EXPECT_EQ(*from_message<float>(reply_with({0x00, 0x00, 0x80, 0x3F}), 0, 0), 1.0f);

    // The consumed count is the view size, 2, not the three bytes supplied.
    const auto decoded = partial_unpack_sysvar<int32_t>(Bytes{0x34, 0x12, 0x99}, 2, 2);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->second, 2u);

    struct Row {
        std::string name;
        std::function<bool()> fails;
        std::string fields;
    };
    // Each row gives the name=value fields the failure record must carry. A read needs start +
    // view to fit both the element width and the input: 2 + 3 exceeds 4 bytes, and 2 + 79 exceeds
    // 80. Byte and Bool refuse any start of 2.
    const Row rows[] = {
        {"view longer than input", [] { return !from_message<int32_t>(reply_with({1}), 2, 2); },
         "view_size=2 src_len=1 start_offset=2"},
        {"beyond the bound", [] { return !from_message<int32_t>(reply_with({1, 2, 3, 4}), 2, 3); },
         "view_size=3 src_len=4 start_offset=2"},
        {"short view 1", [] { return !from_message<int16_t>(reply_with({1, 2}), 2, 1); },
         "view_size=1 src_len=2 start_offset=2"},
        {"short start 3", [] { return !from_message<int16_t>(reply_with({1, 2}), 3, 0); },
         "view_size=0 src_len=2 start_offset=3"},
        {"byte refuses", [] { return !from_message<int8_t>(reply_with({1, 2, 3, 4}), 2, 0); },
         "view_size=0 src_len=4 start_offset=2"},
        {"bool refuses", [] { return !from_message<bool>(reply_with({1, 2, 3, 4}), 2, 1); },
         "view_size=1 src_len=4 start_offset=2"},
        {"string beyond 80", [] { return !from_message<std::string>(reply_with(Bytes(80, 'a')), 2, 79); },
         "view_size=79 src_len=80 start_offset=2"},
    };
    for (const auto& row : rows) {
        bool failed = false;
        const auto lines = logged([&] { failed = row.fails(); });
        EXPECT_TRUE(failed) << row.name;
        EXPECT_TRUE(has_line(lines, "Malformed response: cannot partial unpack")) << row.name;
        // Cuts each "name=value" out of `fields`, up to the next space. For the last field `end`
        // is npos, and substr then takes the rest of the string.
        for (std::string_view field : {"view_size=", "src_len=", "start_offset="}) {
            const auto pos = row.fields.find(field);
            const auto end = row.fields.find(' ', pos);
            EXPECT_TRUE(has_line(lines, row.fields.substr(pos, end - pos))) << row.name << " " << field;
        }
    }
}

TEST(HmiAsgValue, ManyFromMessage) {
    // Two 32-bit elements of two registers each; the tail beyond them is ignored.
    const auto ints = many_from_message<int32_t>(reply_with({1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 7}), 0, 2, 2);
    ASSERT_TRUE(ints);
    EXPECT_EQ(*ints, (std::vector<int32_t>{1, -2}));
    // The 1 sits in the second byte of the second slot, so that element reads true.
    const auto bools = many_from_message<bool>(reply_with({0, 0, 0, 0, 0, 0, 1, 0}), 0, 2, 2);
    EXPECT_EQ(*bools, (std::vector<bool>{false, true}));

    // Partial: each element's whole stride is its view.
    const auto shifted = many_from_message<int32_t>(reply_with({0x34, 0x12, 0x01, 0x00}), 2, 1, 2);
    // The stride is 1 register, or 2 bytes. Element 0 places 34 12 at offset 2, giving 0x12340000.
    // Element 1 places 01 00 there, giving 0x00010000.
    EXPECT_EQ(*shifted, (std::vector<int32_t>{0x12340000, 0x00010000}));

    // A view of 0 passes the length check; full elements then fail on empty input, partial Integers read 0.
    EXPECT_FALSE(many_from_message<int32_t>(reply_with({}), 0, 0, 3));
    EXPECT_EQ(*many_from_message<int32_t>(reply_with({}), 2, 0, 3), (std::vector<int32_t>{0, 0, 0}));

    bool failed = false;
    // Five bytes against the 8 needed fails the up-front length check. The record names expected,
    // got and item_count.
    const auto lines = logged([&] { failed = !many_from_message<int32_t>(reply_with({1, 2, 3, 4, 5}), 0, 2, 2); });
    EXPECT_TRUE(failed);
    EXPECT_TRUE(has_line(lines, "Malformed response for ASG items", "expected=8"));
    EXPECT_TRUE(has_line(lines, "Malformed response for ASG items", "got=5"));
    EXPECT_TRUE(has_line(lines, "Malformed response for ASG items", "item_count=2"));

    // The first bad element ends the decode.
    EXPECT_FALSE(many_from_message<int16_t>(reply_with({1, 2, 3, 4}), 2, 1, 2));
}

// Bytes are paired little-endian into int16: 34 12 gives 0x1234 and FF FF gives -1. A trailing odd
// byte is dropped, so one byte or none gives an empty vector.
TEST(HmiAsgValue, BytesToWords) {
    EXPECT_EQ(bytes_to_i16(Bytes{0x34, 0x12, 0xFF, 0xFF, 0x09}), (std::vector<int16_t>{0x1234, -1}));
    EXPECT_TRUE(bytes_to_i16(Bytes{1}).empty());
    EXPECT_TRUE(bytes_to_i16(Bytes{}).empty());
}

}  // namespace
}  // namespace kelvane::hmi::asg
