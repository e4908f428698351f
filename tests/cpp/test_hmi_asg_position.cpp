// Tests of the position record codec: field offsets, malformed buffers, encoding and text forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hmi/proto/asg/position_struct.hpp"
#include "log_capture.hpp"

namespace kelvane::hmi::asg {
namespace {

using Bytes = std::vector<uint8_t>;

// Stores the float's bit pattern little-endian, lowest byte first, at byte offset at. The buffer
// must already hold at + 4 bytes.
void put_f32(Bytes& b, size_t at, float v) {
    const auto bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}
// Little-endian 16-bit store; the buffer must already hold at + 2 bytes.
void put_u16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A record with a distinct value in every field.
Bytes sample() {
    // Nine floats fill bytes 0..35 and seven 16-bit words fill 36..49. A pad byte sits at 50, a
    // flag at 51 and nine floats at 52..87, then another pad at 88, a flag at 89 and five words at
    // 90..99, for 100 bytes.
    Bytes b(100, 0);
    for (size_t i = 0; i < 9; ++i) put_f32(b, 4 * i, static_cast<float>(i) + 0.5f);
    put_u16(b, 36, 1);
    put_u16(b, 38, 0);
    put_u16(b, 40, 1);
    put_u16(b, 42, 1);
    // The word 0xFFFF decodes as turn4 -1, so the turn words are read as signed.
    put_u16(b, 44, static_cast<uint16_t>(-1));
    put_u16(b, 46, 2);
    put_u16(b, 48, 3);
    // The pad bytes are given nonzero values to show that decoding ignores them.
    b[50] = 0xEE;  // pad
    // A flag value of 7 decodes as valid, and encoding writes the flag back as 1.
    b[51] = 7;
    for (size_t i = 0; i < 9; ++i) put_f32(b, 52 + 4 * i, -static_cast<float>(i + 1));
    b[88] = 0x55;  // pad
    b[89] = 1;
    put_u16(b, 90, 4);
    put_u16(b, 92, static_cast<uint16_t>(-5));
    put_u16(b, 94, 65535);
    put_u16(b, 96, 7);
    put_u16(b, 98, 8);
    return b;
}

TEST(HmiAsgPosition, DecodesEveryField) {
    // The pair's second member is the number of bytes consumed, which is always 100 here.
    const auto decoded = unpack_position(sample());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->second, 100u);
    const auto& c = decoded->first.cartesian;
    EXPECT_EQ(c.x, 0.5f);
    EXPECT_EQ(c.e3, 8.5f);
    // Codes 1, 0, 1 and 1 at bytes 36..42 decode as Flipped, Right, Up and Front.
    EXPECT_EQ(c.flip, FlipState::Flipped);
    EXPECT_EQ(c.lr, LeftRight::Right);
    EXPECT_EQ(c.ud, UpDown::Up);
    EXPECT_EQ(c.fb, FrontBack::Front);
    EXPECT_EQ(c.turn4, -1);
    EXPECT_EQ(c.turn5, 2);
    EXPECT_EQ(c.turn6, 3);
    EXPECT_TRUE(c.is_valid);
    const auto& j = decoded->first.joint;
    EXPECT_EQ(j.j1, -1.0f);
    EXPECT_EQ(j.j9, -9.0f);
    EXPECT_TRUE(j.is_valid);
    const auto& f = decoded->first.frame;
    EXPECT_EQ(f.uf, 4);
    EXPECT_EQ(f.ut, -5);
    // The reserved words stay unsigned, so 65535 is kept as 65535, while ut at byte 92 reads as
    // -5.
    EXPECT_EQ(f.reserved, (std::array<uint16_t, 3>{65535, 7, 8}));
}

TEST(HmiAsgPosition, ZerosAndLongerBuffers) {
    const auto zero = unpack_position(Bytes(100, 0));
    ASSERT_TRUE(zero);
    // An all-zero record equals a default PositionData, so the default fields match the zero
    // codes.
    EXPECT_EQ(zero->first, PositionData{});
    EXPECT_EQ(zero->second, 100u);

    Bytes longer = sample();
    // Bytes past the first 100 are neither read nor counted in the consumed size.
    longer.resize(120, 0xAB);
    const auto decoded = unpack_position(longer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, unpack_position(sample())->first);
    EXPECT_EQ(decoded->second, 100u);
}

TEST(HmiAsgPosition, MalformedBuffers) {
    struct Row {
        std::string name;
        Bytes bytes;
        std::string logged;  // empty: nothing at ERROR
    };
    // A ud code of 2 and a flip code of 0x100 fall outside the known codes. Their rows expect
    // failure with nothing logged at ERROR.
    Bytes bad_ud(100, 0);
    put_u16(bad_ud, 40, 2);
    Bytes bad_flip(100, 0);
    put_u16(bad_flip, 36, 0x100);
    // 99 bytes run out at the last word with 1 byte left. 50 and 88 bytes end exactly where a pad
    // byte would be read, and fail without logging. 6 bytes stop inside the second float.
    const Row rows[] = {
        {"99 bytes", Bytes(99, 0), "expected at least 2 bytes for u16 got=1"},
        {"ends at first pad", Bytes(50, 0), ""},
        {"ends at second pad", Bytes(88, 0), ""},
        {"ends inside a float", Bytes(6, 0), "expected at least 4 bytes for f32 got=2"},
        {"empty", Bytes{}, "expected at least 4 bytes for f32 got=0"},
        {"ud code 2", bad_ud, ""},
        {"flip code 256", bad_flip, ""},
    };
    for (const auto& row : rows) {
        // Each row gets its own logging setup at ERROR level and its own stderr capture, so lines
        // from one row cannot satisfy another.
        testing::FreshLogging fresh;
        log::detail::reset_for_test(log::Level::Error);
        testing::StderrCapture cap;
        const auto decoded = unpack_position(row.bytes);
        const auto lines = cap.stop();
        ASSERT_FALSE(decoded) << row.name;
        EXPECT_EQ(decoded.error(), HmiError::malformed_response()) << row.name;
        if (row.logged.empty()) {
            EXPECT_TRUE(lines.empty()) << row.name;
        } else {
            // The expected text is split at its last space. Both halves must appear in the same
            // line, so other text may come between the message and its got=N part.
            const auto space = row.logged.rfind(' ');
            bool found = false;
            for (const auto& l : lines)
                found |= l.find(row.logged.substr(0, space)) != std::string::npos &&
                         l.find(row.logged.substr(space + 1)) != std::string::npos;
            EXPECT_TRUE(found) << row.name;
        }
    }
}

TEST(HmiAsgPosition, EncodeRoundTrip) {
    Bytes expected = sample();
    // Encoding writes both pads as zero and the flag as 1, so the expected bytes differ from the
    // sample only at bytes 50, 51 and 88.
    expected[50] = 0;
    expected[88] = 0;
    expected[51] = 1;
    EXPECT_EQ(encode_position(unpack_position(sample())->first), expected);
    EXPECT_EQ(encode_position(PositionData{}), Bytes(100, 0));
}

TEST(HmiAsgPosition, PartialDecodeFailsOnTheShortImage) {
    const auto reply = [](Bytes payload) {
        ExtRespBody body;
        body.payload = std::move(payload);
        return Message{Header{}, body};
    };
    // A 20-byte payload placed at offset 2 cannot cover the whole 100-byte record, so the position
    // decode fails. A 100-byte payload read as 50 words from offset 0 covers it.
    EXPECT_FALSE(from_message<PositionData>(reply(Bytes(20, 0)), 2, 20));
    EXPECT_TRUE(from_message<PositionData>(reply(Bytes(100, 0)), 0, 50));
}

TEST(HmiAsgPosition, FloatText) {
    // Floats print in their shortest form without an exponent. Whole values drop the point, 1e20
    // prints every digit and 1.5e-7 spells out its leading zeros. NaN and the infinities print
    // fixed words, and negative zero keeps its sign.
    const std::pair<float, std::string_view> rows[] = {
        {1.0f, "1"},
        {0.5f, "0.5"},
        {100.0f, "100"},
        {0.1f, "0.1"},
        {-2.0f, "-2"},
        {-0.0f, "-0"},
        {1e20f, "100000000000000000000"},
        {1.5e-7f, "0.00000015"},
        {123.25f, "123.25"},
        {0.0f, "0"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : rows) EXPECT_EQ(record_float_text(value), text);
}

TEST(HmiAsgPosition, TextForms) {
    // Fields left unset print as 0. The cartesian enums print Unflipped, Right and Down, and both
    // is_valid flags start false.
    PositionData pos;
    pos.cartesian.x = 1.5f;
    pos.cartesian.y = -2;
    pos.cartesian.fb = FrontBack::Front;
    pos.cartesian.turn5 = -3;
    pos.joint.j2 = 0.25f;
    pos.joint.is_valid = true;
    pos.frame = FrameData{1, 2, {3, 4, 5}};
    EXPECT_EQ(position_text(pos),
              "PositionData { cartesian: CartesianData { x: 1.5, y: -2, z: 0, w: 0, p: 0, r: 0, e1: 0, e2: 0, "
              "e3: 0, flip: Unflipped, lr: Right, ud: Down, fb: Front, turn4: 0, turn5: -3, turn6: 0, "
              "is_valid: false }, joint: JointData { j1: 0, j2: 0.25, j3: 0, j4: 0, j5: 0, j6: 0, j7: 0, "
              "j8: 0, j9: 0, is_valid: true }, frame: FrameData { uf: 1, ut: 2, reserved: [3, 4, 5] } }");
}

}  // namespace
}  // namespace kelvane::hmi::asg
