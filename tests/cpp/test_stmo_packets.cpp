// Tests of the Stream Motion packet values: command building, joint conversion, texts and errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "stmo/errors.hpp"
#include "stmo/packets.hpp"

namespace kelvane::stmo {
namespace {

// plain() writes the shortest form with no forced .0 and no exponent, so 1e-5 becomes 0.00001.
TEST(StmoText, FloatForms) {
    const std::pair<float, std::string> plain[] = {
        {1.0f, "1"}, {0.5f, "0.5"}, {0.1f, "0.1"}, {-2.0f, "-2"}, {0.0f, "0"}, {1e-5f, "0.00001"},
    };
    for (const auto& [v, t] : plain) EXPECT_EQ(text::plain(v), t);
    // list_item() adds .0 to integral values and keeps the sign of -0.0. It uses an exponent
    // outside a middle range: 1e-4 and 1e15 stay positional, while 1e-5 and 1.5e16 do not.
    const std::pair<float, std::string> list32[] = {
        {1.0f, "1.0"}, {0.1f, "0.1"},    {-0.0f, "-0.0"}, {1e-5f, "1e-5"},   {1.5e16f, "1.5e16"},
        {1e-4f, "0.0001"}, {123.25f, "123.25"}, {1e15f, "1000000000000000.0"}, {-2.5e-7f, "-2.5e-7"},
    };
    for (const auto& [v, t] : list32) EXPECT_EQ(text::list_item(v), t);
    // The double overload writes the shortest form for a double: 0.1 stays 0.1, but 0.1f widened
    // to double needs all seventeen digits to be told apart.
    EXPECT_EQ(text::list_item(0.1), "0.1");
    EXPECT_EQ(text::list_item(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(text::list_item(std::nan("")), "NaN");
    // list() joins items with a comma and space inside brackets.
    EXPECT_EQ(text::list(std::array<double, 3>{1, 2.5, 1e20}), "[1.0, 2.5, 1e20]");
}

TEST(StmoPackets, PoseAndCommandTexts) {
    const PoseData pose{1, 2, 3, 4, 5, 6};
    // Pose fields print in plain form, unlike the command's joint list below, which uses
    // list_item.
    EXPECT_EQ(pose.display(), "PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0 }");
    // from_pose leaves joint_format false and copies the six pose values into the first joints,
    // with the extra axes zero.
    const MotionCommandPacket c = MotionCommandPacket::from_pose(pose);
    EXPECT_EQ(c.display(),
              "MotionCommandPacketDouble { seq: 0, last_command: false, read_io_type: None, read_io_index: 0, "
              "read_io_mask: 0, joint_format: false, write_io_type: None, write_io_index: 0, write_io_mask: 0, "
              "write_io_value: 0, joints: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0] }");
    // from_pose also fills the reserved words with these fixed values.
    EXPECT_EQ(c.reserved, (std::array<uint16_t, 3>{0xFFFF, 0x3333, 0x3333}));
    // 0x3D sets bits 0, 2 and 3 and both bits of the field above them, so ready, sysrdy and
    // in_motion read true, command_received false and packet_rate 3.
    EXPECT_EQ(StatusBitfield::from_byte(0x3D).display(),
              "StatusBitfield(ready_for_commands: true, command_received: false, sysrdy: true, in_motion: true, "
              "packet_rate: 3)");
    RobotStatusPacket s;
    const std::string t = s.display();
    EXPECT_TRUE(t.starts_with("RobotStatePacket ( seq: 0, status: StatusBitfield(ready_for_commands: false"));
    EXPECT_TRUE(t.ends_with(" )"));
}

TEST(StmoPackets, TryFromJoints) {
    const std::vector<double> six{10, 20, 30, 40, 50, 60};
    // FanucDeg marks the packet as joint format and passes values through, padding unused joints
    // with zero.
    auto c = MotionCommandPacket::try_from_joints(JointFormat::FanucDeg, JointTemplate::SIX(), six);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->joint_format);
    EXPECT_EQ(c->position, (std::array<double, 9>{10, 20, 30, 40, 50, 60, 0, 0, 0}));
    // AbsDeg takes J3 relative to J2 on the way in: 30 minus 20 gives position[2] = 10.
    c = MotionCommandPacket::try_from_joints(JointFormat::AbsDeg, JointTemplate::SIX(), six);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->position[2], 10.0);
    // A value beyond the template's joint count is dropped, not sent.
    c = MotionCommandPacket::try_from_joints(JointFormat::FanucDeg, JointTemplate::SIX(), {1, 2, 3, 4, 5, 6, 7});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->position[6], 0.0);

    struct Bad {
        const char* what;
        JointTemplate tmpl;
        std::vector<double> values;
        std::string text;
    };
    // Fewer values than joints is refused, as are templates of 3, 10 or 0 joints, each with its
    // own text.
    const Bad bad[] = {
        {"five values for six joints", JointTemplate::SIX(), {1, 2, 3, 4, 5}, "Joint data len is too small: 5"},
        {"three joints", JointTemplate{{JointType::Rotary, JointType::Rotary, JointType::Rotary}}, six,
         "Invalid Joint Count: 3"},
        {"ten joints", JointTemplate{std::vector<JointType>(10, JointType::Rotary)}, six, "Invalid Joint Count: 10"},
        {"empty template", JointTemplate{}, {}, "Invalid Joint Count: 0"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        auto r = MotionCommandPacket::try_from_joints(JointFormat::FanucDeg, b.tmpl, b.values);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), b.text);
    }
}

// Whatever the controller's version, a value goes out in single precision where the layout asks
// for it, so one that rounds beyond that range would arrive as an infinity: refused like one.
TEST(StmoPackets, SetPointsBeyondSinglePrecisionAreNotFinite) {
    // first_non_finite names the first set-point field that would not be finite once rounded to
    // single precision. Fields are J1 onwards with joint_format set, else x through e3, so index 2
    // is z and 8 is e3.
    constexpr double kMax = std::numeric_limits<float>::max();
    struct Case {
        bool joints;
        size_t index;
        double value;
        std::optional<std::string_view> name;
    };
    const Case cases[] = {
        {true, 0, 1e39, "J1"},
        {true, 3, -1e39, "J4"},
        {false, 2, 1e39, "z"},
        {false, 8, -1e300, "e3"},
        // Rounded to single precision as the encoder rounds: up to just below the halfway point to
        // 2^128 a value still lands on the largest float; from there on it becomes an infinity.
        {true, 1, std::nextafter(kMax, 1e300), std::nullopt},
        {true, 1, 3.4028235e38, std::nullopt},
        {true, 2, std::nextafter(0x1.ffffffp127, 0.0), std::nullopt},
        {true, 2, 0x1.ffffffp127, "J3"},
        {true, 0, std::numeric_limits<double>::infinity(), "J1"},
        {true, 0, kMax, std::nullopt},
        {false, 5, -kMax, std::nullopt},
        {true, 0, 1e30, std::nullopt},
    };
    // Each case starts from a fresh packet, so only the one field differs from zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value));
        MotionCommandPacket m;
        m.joint_format = c.joints;
        m.position[c.index] = c.value;
        EXPECT_EQ(m.first_non_finite(), c.name);
    }
}

TEST(StmoPackets, ReceivedJointsInEveryFormat) {
    // AbsDeg adds J2 to J3 on the way out: -90 plus 90 gives 0 while J2 stays 90. The radian forms
    // then scale by pi/180, with pi as the float 3.1415927f.
    const std::array<float, 9> j{0, 90, -90, 0, 0, 0, 180, 0, 0};
    EXPECT_EQ(joints_from_fanuc_deg(j, JointFormat::FanucDeg, JointTemplate::SIX()), j);
    auto abs = joints_from_fanuc_deg(j, JointFormat::AbsDeg, JointTemplate::SIX());
    EXPECT_EQ(abs[2], 0.0f);
    EXPECT_EQ(abs[1], 90.0f);
    auto rad = joints_from_fanuc_deg(j, JointFormat::AbsRad, JointTemplate::SIX());
    EXPECT_EQ(rad[1], 90.0f / 180.0f * 3.1415927f);
    EXPECT_EQ(rad[2], 0.0f);
    EXPECT_EQ(rad[6], 180.0f);  // beyond the template: as received
    // FanucRad only scales, with no J2 term: J3's -90 becomes -pi/2.
    auto four = joints_from_fanuc_deg(j, JointFormat::FanucRad, JointTemplate::FOUR());
    EXPECT_EQ(four[2], -90.0f / 180.0f * 3.1415927f);
    EXPECT_EQ(four[6], 180.0f);
    auto track = joints_from_fanuc_deg(j, JointFormat::FanucRad, JointTemplate::SIX_LINEAR_TRACK());
    EXPECT_EQ(track[6], 180.0f);  // linear joint: never scaled
}

// text() gives each error's display form; an I/O error built from an errno carries the system
// message and its number, 98 being EADDRINUSE on Linux.
TEST(StmoErrors, TextForms) {
    using E = StreamMotionError;
    const std::pair<E, std::string> cases[] = {
        {E(E::Timeout{}), "Timeout"},
        {E(E::NotConnected{}), "Not connected"},
        {E(E::NotStarted{}), "Not started"},
        {E(IoError::other("short UDP send")), "I/O Error: short UDP send"},
        {E(IoError::from_os(EADDRINUSE)), "I/O Error: Address already in use (os error 98)"},
        {E(JointDataSizeError{3}), "Joint data len is too small: 3"},
        {E(E::InvalidJointCount{12}), "Invalid Joint Count: 12"},
        {E(E::EncodingError{"x"}), "Encoding Error: x"},
        {E(E::DecodingError{"x"}), "Decoding Error: x"},
        {E(ResponseNotFulfilled{}), "Response has not been fulfilled yet"},
        {E(E::Other{"x"}), "Other Error: x"},
    };
    for (const auto& [e, t] : cases) EXPECT_EQ(e.text(), t);
    // from_io sorts a timed-out errno into the timeout kind, while a refused connection stays an
    // I/O error.
    EXPECT_TRUE(E::from_io(IoError::from_os(ETIMEDOUT)).is_timeout());
    EXPECT_TRUE(E::from_io(IoError::from_os(ECONNREFUSED)).is_io());
}

}  // namespace
}  // namespace kelvane::stmo
