// Tests of element decoding and encoding by tag: each kind's image, its read-back through the full
// decode, arrays of elements and malformed replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmi/proto/asg/asg_codec.hpp"

namespace kelvane::hmi::asg {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps a payload in an extended response body with a default header, so the decode functions
// receive it the same way they would receive a device reply.
Message reply_with(Bytes payload) {
    ExtRespBody body;
    body.payload = std::move(payload);
    return Message{Header{}, body};
}

// Each row pairs a value with the first bytes of its encoded image and the image's full length.
// Every kind is then checked for its image, its split into 16-bit words and its round trip through
// decode.
TEST(HmiAsgCodec, ImagesOfEachKind) {
    struct Row {
        AsgValue value;
        Bytes head;   // the image's first bytes
        size_t size;  // the whole image
    };
    // Short and byte values still take 4 bytes, with their sign carried into the upper bytes:
    // int16 -1 and int8 -128 fill them with 0xFF. Texts take 80 bytes and end in a zero, and
    // records take their full record size.
    const Row rows[] = {
        {{int32_t{-2}}, {0xFE, 0xFF, 0xFF, 0xFF}, 4},
        {{int16_t{-1}}, {0xFF, 0xFF, 0xFF, 0xFF}, 4},
        {{int8_t{-128}}, {0x80, 0xFF, 0xFF, 0xFF}, 4},
        {{1.0f}, {0x00, 0x00, 0x80, 0x3F}, 4},
        {{true}, {1, 0, 0, 0}, 4},
        {{false}, {0, 0, 0, 0}, 4},
        {{std::string("AB")}, {'A', 'B', 0}, 80},
        {{PositionData{}}, {0, 0}, 100},
        {{AlarmData{}}, {0, 0}, 200},
        {{ProgramStatus{}}, {0, 0}, 36},
    };
    for (const auto& row : rows) {
        const Bytes image = encode_element(row.value);
        // ASSERT stops the row on a wrong size, because the head comparison below would otherwise
        // read past a short image.
        ASSERT_EQ(image.size(), row.size) << tag_name(row.value.tag());
        // Only the first head.size() bytes are compared; the rest of the image, such as text
        // padding, is not checked here.
        EXPECT_EQ(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(row.head.size())), row.head)
            << tag_name(row.value.tag());
        // A 4-byte image gives 2 words, and an 80-byte text gives 40.
        EXPECT_EQ(element_words(row.value).size(), row.size / 2);
        // Each image reads back through its tag's full decode as the value written.
        const auto back = decode_element(row.value.tag(), reply_with(image), 0, static_cast<uint16_t>(row.size / 2));
        ASSERT_TRUE(back) << tag_name(row.value.tag());
        EXPECT_EQ(*back, row.value) << tag_name(row.value.tag());
    }
    // The low half comes first: 0x12345678 splits into 0x5678 and then 0x1234, matching the
    // little-endian byte order of the image.
    EXPECT_EQ(element_words(AsgValue{int32_t{0x12345678}}), (std::vector<int16_t>{0x5678, 0x1234}));
}

TEST(HmiAsgCodec, LongTextsAreCutToEightyBytes) {
    // A 100-character text encodes to the same 80-byte image size as any other text, so its last
    // 20 characters are dropped. Decoding 40 words returns all 80 kept characters, with no
    // terminator inside the field.
    const auto image = encode_element(AsgValue{std::string(100, 'x')});
    ASSERT_EQ(image.size(), 80u);
    EXPECT_EQ(std::get<std::string>(decode_element(AsgTag::String, reply_with(image), 0, 40)->v),
              std::string(80, 'x'));
}

TEST(HmiAsgCodec, ArraysAndMalformedReplies) {
    // Each integer takes 2 words, so three of them read bytes 0..11 from offset 0, one 4-byte
    // group per value.
    const auto ints = decode_elements(AsgTag::Integer, reply_with({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), 0, 2, 3);
    ASSERT_TRUE(ints);
    EXPECT_EQ(*ints, (std::vector<AsgValue>{{int32_t{1}}, {int32_t{2}}, {int32_t{3}}}));
    // Shorts also take 2 words each. The first image is FF FF 00 00 and still reads as -1, so only
    // its low 16 bits are decoded.
    const auto shorts = decode_elements(AsgTag::Short, reply_with({0xFF, 0xFF, 0, 0, 5, 0, 0, 0}), 0, 2, 2);
    ASSERT_TRUE(shorts);
    EXPECT_EQ(*shorts, (std::vector<AsgValue>{{int16_t{-1}}, {int16_t{5}}}));

    // A count of 5 on a 6-byte inline reply is too short.
    RespBody inline_body;
    // Five integers of 2 words each need 20 bytes, so the request runs past the end of the reply
    // and is refused.
    EXPECT_EQ(decode_elements(AsgTag::Integer, Message{Header{}, inline_body}, 0, 2, 5).error(),
              HmiError::malformed_response());
    // A 10-byte payload cannot supply the 40 words (80 bytes) that a text needs, so the decode
    // fails instead of returning part of the text.
    EXPECT_EQ(decode_element(AsgTag::String, reply_with(Bytes(10, 'a')), 0, 40).error(),
              HmiError::malformed_response());
    // With a start offset of 2, the same 4-byte payload no longer yields a bool.
    EXPECT_FALSE(decode_element(AsgTag::Bool, reply_with({1, 0, 0, 0}), 2, 2));
    // A nonzero third byte reads as true, so the bool decode looks beyond the first byte of its
    // image.
    EXPECT_EQ(std::get<bool>(decode_element(AsgTag::Bool, reply_with({0, 0, 1, 0}), 0, 2)->v), true);
}

}  // namespace
}  // namespace kelvane::hmi::asg
