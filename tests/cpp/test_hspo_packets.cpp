// HSPO datagram decoding (accepted and ignored datagrams), packet texts and joint conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hspo/packets.hpp"
#include "hspo_datagrams.hpp"

namespace kelvane::hspo {
namespace {

using testing::Datagram;
using testing::joint_datagram;
using testing::tcp_datagram;
using testing::var_datagram;

struct IgnoredCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

TEST(HspoDecode, IgnoredDatagramsGiveNothing) {
    const IgnoredCase cases[] = {
        {"empty", {}},
        {"13 bytes", Datagram().header(1, 2, 3, 1).cut(13).bytes},
        {"header only, type 1", Datagram().header(1, 2, 3, 1).bytes},
        {"type 2", Datagram().header(1, 2, 3, 2).pad(60).bytes},
        {"type 0", Datagram().header(1, 2, 3, 0).pad(60).bytes},
        {"type 0x0100 (byte order)", Datagram().header(1, 2, 3, 0x0100).pad(60).bytes},
        {"type 1, 47 bytes", tcp_datagram(1, 2).cut(47).bytes},
        {"type 4, 59 bytes", joint_datagram(1, 2, {}).cut(59).bytes},
        {"type 16, 53 bytes", var_datagram(1, 2).cut(53).bytes},
        {"type 4 sized as type 1", joint_datagram(1, 2, {}).cut(48).bytes},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode(c.bytes).has_value()) << c.name;
    }
}

TEST(HspoDecode, PacketTypeNeedsTheHeader) {
    EXPECT_FALSE(packet_type(Datagram().header(1, 2, 3, 4).cut(13).bytes).has_value());
    EXPECT_EQ(packet_type(Datagram().header(1, 2, 3, 0xBEEF).bytes), 0xBEEF);
}

TEST(HspoDecode, TcpPoseFieldsInOrder) {
    const auto d = tcp_datagram(0x11223344, 0xFFFFFFFE, 1.5f, 3);
    ASSERT_EQ(d.bytes.size(), kTcpSize);
    const auto p = decode(d.bytes);
    ASSERT_TRUE(p && std::holds_alternative<TcpCartesianPositionPacket>(*p));
    const auto& t = std::get<TcpCartesianPositionPacket>(*p);
    EXPECT_EQ(t.version, 7u);
    EXPECT_EQ(t.index, 0x11223344u);
    EXPECT_EQ(t.clock, 0xFFFFFFFEu);
    EXPECT_EQ(t.type, 1);
    EXPECT_EQ(t.motion_group, 3);
    EXPECT_EQ(t.x, 1.5f);
    EXPECT_EQ(t.y, 2.5f);
    EXPECT_EQ(t.z, 3.5f);
    EXPECT_EQ(t.yaw, 4.5f);
    EXPECT_EQ(t.pitch, 5.5f);
    EXPECT_EQ(t.roll, 6.5f);
    EXPECT_EQ(t.status, 0x01020304u);
    EXPECT_EQ(t.io, 0xA0B0C0D0u);
}

TEST(HspoDecode, BytesPastTheTypeSizeAreNotRead) {
    auto d = joint_datagram(5, 6, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const auto exact = decode(d.bytes);
    d.pad(4, 0xFF);  // 64 bytes
    const auto longer = decode(d.bytes);
    ASSERT_TRUE(exact && longer);
    EXPECT_EQ(std::get<JointAnglesPacket>(*exact), std::get<JointAnglesPacket>(*longer));
    const auto& j = std::get<JointAnglesPacket>(*longer);
    EXPECT_EQ(j.motion_group, 2);
    EXPECT_EQ(j.joints, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(j.status, 11u);
    EXPECT_EQ(j.io, 12u);

    auto big = tcp_datagram(1, 1);
    big.pad(2048 - kTcpSize);
    EXPECT_TRUE(decode(big.bytes).has_value());
}

TEST(HspoDecode, VariablesFromOffset14WithoutMotionGroup) {
    const auto d = var_datagram(9, 10);
    ASSERT_EQ(d.bytes.size(), kVarSize);
    const auto p = decode(d.bytes);
    ASSERT_TRUE(p && std::holds_alternative<VariablesPacket>(*p));
    const auto& v = std::get<VariablesPacket>(*p);
    EXPECT_EQ(v.index, 9u);
    EXPECT_EQ(v.clock, 10u);
    EXPECT_EQ(v.type, 16);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(v.data[i], static_cast<float>(i) + 0.5f);
}

TEST(HspoDecode, FloatBitsPassThrough) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto d = joint_datagram(1, 1, {nan, -0.0f, std::numeric_limits<float>::infinity()});
    const auto p = decode(d.bytes);
    ASSERT_TRUE(p);
    const auto& j = std::get<JointAnglesPacket>(*p);
    EXPECT_TRUE(std::isnan(j.joints[0]));
    EXPECT_TRUE(std::signbit(j.joints[1]));
    EXPECT_TRUE(std::isinf(j.joints[2]));
}

struct FloatText {
    float value;
    const char* plain;
    const char* list;
};

TEST(HspoText, FloatForms) {
    const float inf = std::numeric_limits<float>::infinity();
    const FloatText cases[] = {
        {1.0f, "1", "1.0"},
        {0.5f, "0.5", "0.5"},
        {-2.25f, "-2.25", "-2.25"},
        {0.1f, "0.1", "0.1"},
        {123.456f, "123.456", "123.456"},
        {16777216.0f, "16777216", "16777216.0"},
        {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38"},
        {1.4e-45f, "0.000000000000000000000000000000000000000000001", "1e-45"},
        {1e20f, "100000000000000000000", "1e20"},
        {1e16f, "10000000000000000", "1e16"},
        {1e15f, "1000000000000000", "1000000000000000.0"},
        {0.00001f, "0.00001", "1e-5"},
        {1.5e-7f, "0.00000015", "1.5e-7"},
        {0.0001f, "0.0001", "0.0001"},
        {-1e-5f, "-0.00001", "-1e-5"},
        {0.0f, "0", "0.0"},
        {-0.0f, "-0", "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
        {inf, "inf", "inf"},
        {-inf, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_f32(c.value), c.plain) << c.plain;
        EXPECT_EQ(list_f32(c.value), c.list) << c.list;
    }
}

TEST(HspoText, PacketTexts) {
    TcpCartesianPositionPacket t{.version = 1, .index = 2, .clock = 3, .type = 1, .motion_group = 2,
                                 .x = 1.0f, .y = 0.5f, .z = -3.0f, .yaw = 0, .pitch = 90, .roll = 1e20f,
                                 .status = 4, .io = 5};
    EXPECT_EQ(display(t),
              "TcpCartesianPositionPacket { version: 1, index: 2, clock: 3, type: 1, motion_group: 2, x: 1, "
              "y: 0.5, z: -3, yaw: 0, pitch: 90, roll: 100000000000000000000, status: 4, io: 5 }");
    JointAnglesPacket j{.version = 1, .index = 2, .clock = 3, .type = 4, .motion_group = 1,
                        .joints = {1, 2, 3, 4, 5, 6, 7, 8, 0.00001f}, .status = 6, .io = 7};
    EXPECT_EQ(display(j),
              "JointAnglesPacket { version: 1, index: 2, clock: 3, type: 4, motion_group: 1, joints: [1.0, "
              "2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 1e-5], status: 6, io: 7 }");
    VariablesPacket v{.version = 9, .index = 8, .clock = 4294967295u, .type = 16,
                      .data = {0.5f, 0, 0, 0, 0, 0, 0, 0, 0, -1}};
    EXPECT_EQ(display(v),
              "VariablesPacket { version: 9, index: 8, clock: 4294967295, type: 16, data: [0.5, 0.0, 0.0, "
              "0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -1.0] }");
}

TEST(HspoJoints, ConversionByFormatAndTemplate) {
    const std::array<float, 9> raw{0.5f, 0.25f, 1.0f, 2.0f, -1.0f, 3.0f, 0.1f, 0.2f, 0.3f};
    const JointTemplate empty{};
    EXPECT_EQ(convert_joints(raw, JointFormat::FanucRad, empty), raw);
    EXPECT_EQ(convert_joints(raw, JointFormat::FanucRad, JointTemplate::SIX()), raw);

    auto abs = convert_joints(raw, JointFormat::AbsRad, empty);
    EXPECT_EQ(abs[2], 1.25f);
    EXPECT_EQ(abs[1], raw[1]);

    const float kPi = 3.14159274f;
    auto deg = [&](float v) { return v * 180.0f / kPi; };
    auto d = convert_joints(raw, JointFormat::AbsDeg, JointTemplate::SIX());
    EXPECT_EQ(d[0], deg(0.5f));
    EXPECT_EQ(d[2], deg(1.25f));
    EXPECT_EQ(d[5], deg(3.0f));
    EXPECT_EQ(d[6], raw[6]);  // beyond the template: unchanged
    EXPECT_EQ(d[8], raw[8]);

    auto f = convert_joints(raw, JointFormat::FanucDeg, JointTemplate::SIX());
    EXPECT_EQ(f[2], deg(1.0f));

    JointTemplate linear_first{{JointType::Linear, JointType::Rotary, JointType::Rotary}};
    auto l = convert_joints(raw, JointFormat::AbsDeg, linear_first);
    EXPECT_EQ(l[0], raw[0]);
    EXPECT_EQ(l[1], deg(0.25f));
    EXPECT_EQ(l[3], raw[3]);
}

TEST(HspoJoints, DegreesRoundTwice) {
    // times 180 then over pi, each rounded to single precision.
    const std::array<float, 9> raw{1.0f, 0, 0, 0, 0, 0, 0, 0, 0};
    volatile float step = 1.0f * 180.0f;
    volatile float expected = step / 3.14159274f;
    EXPECT_EQ(convert_joints(raw, JointFormat::FanucDeg, JointTemplate::SIX())[0], expected);
}

}  // namespace
}  // namespace kelvane::hspo
