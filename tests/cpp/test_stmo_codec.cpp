// Tests of the Stream Motion datagram codec: exact bytes out, values or nothing in, and its warnings.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "stmo/codec.hpp"

namespace kelvane::stmo {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes v big-endian, most significant byte first: 0x01020304 becomes 1, 2, 3, 4.
void put_u32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put_u16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put_f32(Bytes& b, float v) { put_u32(b, std::bit_cast<uint32_t>(v)); }

// Encodes into a kSendAreaSize buffer, then trims it to the length encode_into reports. On failure
// the result is empty, so the caller's byte comparison fails as well.
Bytes encode(const TxPackets& p, uint32_t header_version, uint32_t protocol_version) {
    Bytes out(kSendAreaSize);
    auto n = encode_into(p, header_version, protocol_version, out);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
}

// A robot status laid out by hand: seq, status byte, io echo, time stamp, then 27 floats (k + 0.5).
Bytes robot_status_bytes(uint32_t seq, uint8_t status) {
    // Layout: type 0 and version 3 fill bytes 0 to 7, then seq 8 to 11, status 12, read_io_type
    // 13, and index, mask and value 14 to 19. The time stamp takes 20 to 23 and the floats start
    // at 24, giving 24 + 27 × 4 = 132 bytes.
    Bytes b;
    put_u32(b, 0);
    put_u32(b, 3);
    put_u32(b, seq);
    b.push_back(status);
    b.push_back(200);  // read_io_type: any byte is kept
    put_u16(b, 7);
    put_u16(b, 0xFF00);
    put_u16(b, 0x1234);
    put_u32(b, 987654321);
    // Float k holds k + 0.5. The pose takes k 0 to 8, joints 9 to 17 and motor_current 18 to 26,
    // which is why joints[0] decodes as 9.5.
    for (int k = 0; k < 27; ++k) put_f32(b, static_cast<float>(k) + 0.5f);
    return b;
}

TEST(StmoEncode, FixedPackets) {
    struct Case {
        const char* what;
        TxPackets packet;
        uint32_t protocol_version;
        Bytes bytes;
    };
    // Each packet starts with a big-endian type word and a header-version word. Per these rows,
    // header_version_for gives 3 for start, version and command-position requests, but the
    // protocol version itself for stop. The threshold request appends its two fields as further
    // words.
    const Case cases[] = {
        {"start", StartPacket{}, 0, {0, 0, 0, 0, 0, 0, 0, 3}},
        {"start after version 1", StartPacket{}, 1, {0, 0, 0, 0, 0, 0, 0, 3}},
        {"version request", VersionNumberRequest{}, 2, {0, 0, 0, 6, 0, 0, 0, 3}},
        {"stop before any version", StopPacket{}, 0, {0, 0, 0, 2, 0, 0, 0, 0}},
        {"stop at version 2", StopPacket{}, 2, {0, 0, 0, 2, 0, 0, 0, 2}},
        {"command position request", CommandPositionRequest{}, 3, {0, 0, 0, 4, 0, 0, 0, 3}},
        {"threshold request", ThresholdTableRequest{2, 1}, 3,
         {0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode(c.packet, header_version_for(c.packet, c.protocol_version), c.protocol_version), c.bytes);
    }
}

// Each field gets a distinct value, so a byte in the wrong place shows in the comparison.
MotionCommandPacket sample_command(bool joints) {
    MotionCommandPacket c;
    c.seq = 0x01020304;
    c.last_command = true;
    c.read_io_type = IoType::DI;
    c.read_io_index = 0x0A0B;
    c.read_io_mask = 0x0C0D;
    c.joint_format = joints;
    c.write_io_type = IoType::WSO;
    c.write_io_index = 0x1112;
    c.write_io_mask = 0x1314;
    c.write_io_value = 0x1516;
    c.position = {0.1, 1, 2, 3, 4, 5, 6, 7, -8};
    return c;
}

// The expected 28-byte head: type, header version, seq, last_command, read type (DI as 1), read
// index and mask, joint_format, write type (WSO as 27), write index, mask and value, then 0xFF,
// 0xFF.
Bytes command_head(uint32_t type, uint32_t version, uint8_t joint_format) {
    return {0, 0, 0, static_cast<uint8_t>(type), 0, 0, 0, static_cast<uint8_t>(version), 1, 2, 3, 4, 1, 1,
            0x0A, 0x0B, 0x0C, 0x0D, joint_format, 27, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0xFF, 0xFF};
}

TEST(StmoEncode, MotionCommandLayoutFollowsNegotiatedVersionAndFormat) {
    struct Case {
        const char* what;
        bool joints;
        uint32_t version;
        size_t size;
    };
    // Joint values use the 104-byte double layout (type 5) only from version 2 on. Before that,
    // and for pose values at any version, the 64-byte single layout (type 1) is used: 26 + 2 + 9 ×
    // 4 = 64 and 26 + 6 + 9 × 8 = 104.
    const Case cases[] = {
        {"joints, no version yet", true, 0, 64}, {"joints, version 1", true, 1, 64},
        {"joints, version 2", true, 2, 104},     {"joints, version 3", true, 3, 104},
        {"pose, version 3", false, 3, 64},       {"pose, no version", false, 0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes b = encode(sample_command(c.joints), c.version, c.version);
        ASSERT_EQ(b.size(), c.size);
        const bool dbl = c.size == 104;
        Bytes head = command_head(dbl ? 5 : 1, c.version, c.joints ? 1 : 0);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 28), head);
        // In single precision, position[0] = 0.1 and position[1] = 1 follow the head as 0x3DCCCCCD
        // and 0x3F800000, and the last value -8 ends the datagram as 0xC1000000. The double branch
        // checks that -8 as 0xC020000000000000.
        if (dbl) {
            EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 40), (Bytes{0x33, 0x33, 0x33, 0x33, 0x3F, 0xB9, 0x99, 0x99,
                                                                   0x99, 0x99, 0x99, 0x9A}));
            EXPECT_EQ(Bytes(b.end() - 8, b.end()), (Bytes{0xC0, 0x20, 0, 0, 0, 0, 0, 0}));
        } else {
            EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 36), (Bytes{0x3D, 0xCC, 0xCC, 0xCD, 0x3F, 0x80, 0, 0}));
            EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{0xC1, 0, 0, 0}));
        }
    }
}

TEST(StmoEncode, SinglePrecisionAlwaysWritesTheFixedReservedWord) {
    MotionCommandPacket c = sample_command(false);
    // In single precision, bytes 26 and 27 stay 0xFF whatever reserved holds. In the double layout
    // the three reserved words occupy bytes 26 to 31.
    c.reserved = {1, 2, 3};
    const Bytes b = encode(c, 2, 2);
    EXPECT_EQ(b[26], 0xFF);
    EXPECT_EQ(b[27], 0xFF);
    c.joint_format = true;
    const Bytes d = encode(c, 2, 2);
    EXPECT_EQ(Bytes(d.begin() + 26, d.begin() + 32), (Bytes{0, 1, 0, 2, 0, 3}));
}

TEST(StmoEncode, TooSmallAreaIsAnEncodingError) {
    // 63 bytes is one short of the 64 a single-precision command needs, so encode_into fails.
    Bytes out(63);
    auto r = encode_into(sample_command(false), 0, 0, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index(), 6u);
    EXPECT_TRUE(r.error().text().starts_with("Encoding Error: "));
}

TEST(StmoDecode, RobotStatusFields) {
    const Bytes b = robot_status_bytes(0xDEADBEEF, 0x3D);
    ASSERT_EQ(b.size(), 132u);
    auto r = decode_from(b);
    ASSERT_TRUE(r);
    const auto& s = std::get<RobotStatusPacket>(*r);
    EXPECT_EQ(s.seq, 0xDEADBEEFu);
    EXPECT_EQ(s.status, 0x3D);
    EXPECT_EQ(s.read_io_type, 200);
    EXPECT_EQ(s.read_io_index, 7);
    EXPECT_EQ(s.read_io_mask, 0xFF00);
    EXPECT_EQ(s.read_io_value, 0x1234);
    EXPECT_EQ(s.time_stamp, 987654321u);
    EXPECT_EQ(s.pose.x, 0.5f);
    EXPECT_EQ(s.pose.e3, 8.5f);
    EXPECT_EQ(s.joints[0], 9.5f);
    EXPECT_EQ(s.motor_current[8], 26.5f);
    // 0x3D is binary 111101: bits 0 to 3 read 1, 0, 1, 1, and bits 4 and 5 together give 3.
    EXPECT_EQ(s.status_bits(), (StatusBitfield{true, false, true, true, 3}));
}

TEST(StmoDecode, OtherPacketTypes) {
    Bytes t;
    // Threshold response: type 3, version 99 (which decoding accepts), axis 4, limit 2, vmax 500
    // as raw bytes, inter_check_time 8, then 40 floats, 24 + 160 = 184 bytes. no_payload takes the
    // first 20, so max_payload[0] is 20.
    put_u32(t, 3);
    put_u32(t, 99);
    put_u32(t, 4);
    put_u32(t, 2);
    t.insert(t.end(), {0x00, 0x00, 0x01, 0xF4});
    put_u32(t, 8);
    for (int k = 0; k < 40; ++k) put_f32(t, static_cast<float>(k));
    auto r = decode_from(t);
    ASSERT_TRUE(r);
    const auto& th = std::get<ThresholdTableResponsePacket>(*r);
    EXPECT_EQ(th.axis_number, 4u);
    EXPECT_EQ(th.limit_type, 2u);
    EXPECT_EQ(th.vmax, 500u);
    EXPECT_EQ(th.inter_check_time, 8u);
    EXPECT_EQ(th.no_payload[19], 19.0f);
    EXPECT_EQ(th.max_payload[0], 20.0f);

    Bytes c;
    // Command position response: type 4, version 0, time stamp 55, then 18 floats 0 to -17, nine
    // for position and nine for joints.
    put_u32(c, 4);
    put_u32(c, 0);
    put_u32(c, 55);
    for (int k = 0; k < 18; ++k) put_f32(c, static_cast<float>(-k));
    ASSERT_EQ(c.size(), 84u);
    r = decode_from(c);
    ASSERT_TRUE(r);
    const auto& cp = std::get<CommandPositionResponsePacket>(*r);
    EXPECT_EQ(cp.timestamp, 55u);
    EXPECT_EQ(cp.position.y, -1.0f);
    EXPECT_EQ(cp.joints[8], -17.0f);

    r = decode_from(Bytes{0, 0, 0, 6, 0, 0, 0, 2});
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<VersionNumberResponsePacket>(*r).version, 2u);
}

TEST(StmoDecode, BadDatagramsGiveNothingOrAWarning) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool decoded;
        std::string warning;  // empty: no log line at all
    };
    // A datagram one byte short of its size (status 132, threshold 184) is dropped silently. A
    // longer status or position still decodes but warns with lengths minus the 8-byte header: 140
    // - 8 = 132 received against 124 expected, and 85 - 8 = 77 against 76. A longer version
    // datagram decodes with no warning.
    Bytes status_short = robot_status_bytes(1, 1);
    status_short.pop_back();
    Bytes status_long = robot_status_bytes(1, 1);
    status_long.resize(140, 0xAA);
    Bytes version_long{0, 0, 0, 6, 0, 0, 0, 3, 1, 2, 3, 4};
    Bytes threshold_short{0, 0, 0, 3, 0, 0, 0, 3};
    threshold_short.resize(183);
    Bytes position_long{0, 0, 0, 4, 0, 0, 0, 3};
    position_long.resize(85);
    Bytes type5(104, 0);
    type5[3] = 5;
    // Types 1, 2 and 5, which the host itself sends, as well as 7 and 0xFFFFFFFF, decode to
    // nothing with no log line. Only datagrams under eight bytes warn, and that warning gives
    // their length.
    const Case cases[] = {
        {"empty", {}, false, "Received packet too short len=0"},
        {"7 bytes", {0, 0, 0, 6, 0, 0, 0}, false, "Received packet too short len=7"},
        {"status of 131 bytes", status_short, false, ""},
        {"status of 140 bytes", status_long, true,
         "RobotStatusPacket decoded length does not match data length decoded_len=124 data_len=132"},
        {"version of 12 bytes", version_long, true, ""},
        {"threshold of 183 bytes", threshold_short, false, ""},
        {"position of 85 bytes", position_long, true,
         "CommandPositionResponsePacket decoded length does not match data length decoded_len=76 data_len=77"},
        {"type 1", {0, 0, 0, 1, 0, 0, 0, 3}, false, ""},
        {"type 2", {0, 0, 0, 2, 0, 0, 0, 3}, false, ""},
        {"type 5", type5, false, ""},
        {"type 7", {0, 0, 0, 7, 0, 0, 0, 3}, false, ""},
        {"huge type", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets fresh logging at Warn level and its own stderr capture, so records holds
        // only what this one decode logged.
        testing::FreshLogging fresh;
        log::detail::reset_for_test(log::Level::Warn);
        testing::StderrCapture capture;
        const auto r = decode_from(c.bytes);
        const auto records = capture.stop();
        EXPECT_EQ(r.has_value(), c.decoded);
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_NE(records[0].find(" WARN kelvane::stmo::proto: " + c.warning + "\n"), std::string::npos)
                << records[0];
        }
    }
    // A good datagram after the bad ones still decodes: the codec keeps no state.
    EXPECT_TRUE(decode_from(robot_status_bytes(2, 1)));
}

TEST(StmoCodec, EncodeLogsTypeAndBodyLength) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Trace);
    testing::StderrCapture capture;
    // The logged len excludes the 8-byte header: the 104-byte double command logs 96, the 16-byte
    // threshold request 8, and a start, which is only the header, logs 0.
    encode(sample_command(true), 2, 2);
    encode(ThresholdTableRequest{1, 0}, 2, 2);
    encode(StartPacket{}, 3, 0);
    const auto records = capture.stop();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find("TRACE kelvane::stmo::proto: Encoded packet packet_type=5 len=96\n"),
              std::string::npos);
    EXPECT_NE(records[1].find("Encoded packet packet_type=3 len=8\n"), std::string::npos);
    EXPECT_NE(records[2].find("Encoded packet packet_type=0 len=0\n"), std::string::npos);
}

TEST(StmoCodec, LogTextOfReceivedPackets) {
    RobotStatusPacket s;
    s.seq = 5;
    s.status = 0x3D;
    s.read_io_type = 1;
    s.pose.x = 1.0f;
    s.pose.y = 0.1f;
    s.joints[0] = 1e-5f;
    s.motor_current[0] = 1.5e16f;
    // Floats print in shortest form with ".0" added to whole numbers, while very small or large
    // ones use exponents (1e-5, 1.5e16). The status byte 0x3D prints in decimal as 61.
    EXPECT_EQ(log_text(s),
              "RobotStatus(RobotStatusPacket { seq: 5, status: 61, read_io_type: 1, read_io_index: 0, "
              "read_io_mask: 0, read_io_value: 0, time_stamp: 0, pose: PoseData { x: 1.0, y: 0.1, z: 0.0, "
              "w: 0.0, p: 0.0, r: 0.0, e1: 0.0, e2: 0.0, e3: 0.0 }, joints: [1e-5, 0.0, 0.0, 0.0, 0.0, 0.0, "
              "0.0, 0.0, 0.0], motor_current: [1.5e16, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0] })");
    EXPECT_EQ(log_text(VersionNumberResponsePacket{3}),
              "VersionNumberResponse(VersionNumberResponsePacket { version: 3 })");
    CommandPositionResponsePacket c;
    c.timestamp = 9;
    EXPECT_EQ(log_text(c),
              "CommandPositionResponse(CommandPositionResponsePacket { timestamp: 9, position: PoseData { x: 0.0, "
              "y: 0.0, z: 0.0, w: 0.0, p: 0.0, r: 0.0, e1: 0.0, e2: 0.0, e3: 0.0 }, joints: [0.0, 0.0, 0.0, 0.0, "
              "0.0, 0.0, 0.0, 0.0, 0.0] })");
    ThresholdTableResponsePacket t;
    t.vmax = 500;
    // The two 20-entry arrays of the threshold response are checked only through the start and end
    // of the text.
    EXPECT_TRUE(log_text(t).starts_with(
        "ThresholdTableResponse(ThresholdTableResponsePacket { axis_number: 0, limit_type: 0, vmax: 500, "
        "inter_check_time: 0, no_payload: [0.0, "));
    EXPECT_TRUE(log_text(t).ends_with("0.0] })"));
}

}  // namespace
}  // namespace kelvane::stmo
