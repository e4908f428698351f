// HSPO datagrams: the three packet records, the datagram decoder, their text forms and the
// joint conversion of joint packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/joints.hpp"

namespace kelvane::hspo {

// Wire type codes.
inline constexpr uint16_t kTypeTcp = 1;
inline constexpr uint16_t kTypeJoint = 4;
inline constexpr uint16_t kTypeVar = 16;

// Datagram sizes by type; longer datagrams are read only this far.
inline constexpr size_t kHeaderSize = 14;
inline constexpr size_t kTcpSize = 48;
inline constexpr size_t kJointSize = 60;
inline constexpr size_t kVarSize = 54;

struct TcpCartesianPositionPacket {
    uint32_t version = 0;
    uint32_t index = 0;
    uint32_t clock = 0;
    uint16_t type = kTypeTcp;
    uint16_t motion_group = 0;
    float x = 0, y = 0, z = 0, yaw = 0, pitch = 0, roll = 0;
    uint32_t status = 0;
    uint32_t io = 0;
    // Restart count of the stream clock when the broker accepted the packet, and the packet's number
    // among the stream's accepted packets (0: none); not on the wire.
    uint32_t generation = 0;
    uint64_t sequence = 0;
    bool operator==(const TcpCartesianPositionPacket&) const = default;
};

struct JointAnglesPacket {
    uint32_t version = 0;
    uint32_t index = 0;
    uint32_t clock = 0;
    uint16_t type = kTypeJoint;
    uint16_t motion_group = 0;
    std::array<float, 9> joints{};  // J1..J9 with J3 relative to J2, rotary joints in radians
    uint32_t status = 0;
    uint32_t io = 0;
    // Restart count of the stream clock when the broker accepted the packet, and the packet's number
    // among the stream's accepted packets (0: none); not on the wire.
    uint32_t generation = 0;
    uint64_t sequence = 0;
    bool operator==(const JointAnglesPacket&) const = default;
};

struct VariablesPacket {
    uint32_t version = 0;
    uint32_t index = 0;
    uint32_t clock = 0;
    uint16_t type = kTypeVar;
    std::array<float, 10> data{};
    // Restart count of the stream clock when the broker accepted the packet, and the packet's number
    // among the stream's accepted packets (0: none); not on the wire.
    uint32_t generation = 0;
    uint64_t sequence = 0;
    bool operator==(const VariablesPacket&) const = default;
};

// Index of the alternative is the stream kind: 0 TCP pose, 1 joint angles, 2 variables.
using Packet = std::variant<TcpCartesianPositionPacket, JointAnglesPacket, VariablesPacket>;

// The packet type of a datagram, or nothing when it is shorter than the header.
std::optional<uint16_t> packet_type(std::span<const uint8_t> datagram);

// One record, or nothing for a datagram to be ignored: shorter than its type's size, of an
// unknown type, or without a header. Bytes past the type's size are never read.
std::optional<Packet> decode(std::span<const uint8_t> datagram);

// str() texts.
std::string display(const TcpCartesianPositionPacket& p);
std::string display(const JointAnglesPacket& p);
std::string display(const VariablesPacket& p);

// A single float in plain positional digits, shortest round trip, no point when whole:
// "1", "0.5", "100000000000000000000", "NaN", "inf", "-0".
std::string plain_f32(float v);
// A single float as a list entry: at least one fractional digit, exponent form from 1e16
// and below 1e-4: "1.0", "1e16", "1.5e-7", "NaN", "-0.0".
std::string list_f32(float v);

// The nine joints of a joint packet converted from the controller's radians to `format`.
std::array<float, 9> convert_joints(const std::array<float, 9>& raw, JointFormat format, const JointTemplate& tmpl);

}  // namespace kelvane::hspo
