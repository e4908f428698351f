// The Stream Motion packets as values: what is sent, what is received, and their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/joints.hpp"
#include "stmo/errors.hpp"

namespace kelvane::stmo {

// The controller's I/O signal type codes, one byte on the wire.
enum class IoType : uint8_t {
    None = 0,
    DI = 1,
    DO = 2,
    RI = 8,
    RO = 9,
    SI = 11,
    SO = 12,
    WI = 16,
    WO = 17,
    UI = 20,
    UO = 21,
    WSI = 26,
    WSO = 27,
    F = 35,
    M = 36,
};

std::string_view name(IoType type);

// A Cartesian pose with three extended axes.
struct PoseData {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, e1 = 0, e2 = 0, e3 = 0;

    std::array<float, 9> to_array() const { return {x, y, z, w, p, r, e1, e2, e3}; }
    static PoseData from_array(const std::array<float, 9>& a) {
        return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
    }
    // "PoseData { x: 1, y: 2, ... }" with each value in the plain float form.
    std::string display() const;
    bool operator==(const PoseData&) const = default;
};

// One set-point. `position` holds a pose or joint angles in FanucDeg, unused joints 0.
struct MotionCommandPacket {
    uint32_t seq = 0;
    bool last_command = false;
    IoType read_io_type = IoType::None;
    uint16_t read_io_index = 0;
    uint16_t read_io_mask = 0;
    bool joint_format = false;
    IoType write_io_type = IoType::None;
    uint16_t write_io_index = 0;
    uint16_t write_io_mask = 0;
    uint16_t write_io_value = 0;
    std::array<uint16_t, 3> reserved{0xFFFF, 0x3333, 0x3333};
    std::array<double, 9> position{};

    static MotionCommandPacket from_pose(const PoseData& pose);
    // Converts `joints` from `format` to FanucDeg under `tmpl`; the template must have 4 to 9 joints
    // and `joints` at least as many values (further values are dropped).
    static std::expected<MotionCommandPacket, StreamMotionError> try_from_joints(JointFormat format,
                                                                                  const JointTemplate& tmpl,
                                                                                  std::vector<double> joints);
    // The name of the first set-point value that is NaN, infinite or beyond single precision's
    // range ("J2" for joint angles, "x" or "e3" for a pose), none when every value is a number the
    // controller can take.
    std::optional<std::string_view> first_non_finite() const;
    // "MotionCommandPacketDouble { seq: 0, ... joints: [...] }".
    std::string display() const;
    bool operator==(const MotionCommandPacket&) const = default;
};

// The status byte of a robot status, decoded.
struct StatusBitfield {
    bool ready_for_commands = false;
    bool command_received = false;
    bool sysrdy = false;
    bool in_motion = false;
    uint8_t packet_rate = 0;

    static StatusBitfield from_byte(uint8_t b) {
        return {(b & 1) != 0, (b & 2) != 0, (b & 4) != 0, (b & 8) != 0, static_cast<uint8_t>(b >> 4)};
    }
    std::string display() const;
    bool operator==(const StatusBitfield&) const = default;
};

// Converts nine received FanucDeg values to `format`, in 32-bit arithmetic: J3 re-based on J2 for
// the absolute formats, then rotary joints within the template divided by 180 and multiplied by pi.
std::array<float, 9> joints_from_fanuc_deg(const std::array<float, 9>& joints, JointFormat format,
                                           const JointTemplate& tmpl);

struct RobotStatusPacket {
    uint32_t seq = 0;
    uint8_t status = 0;
    uint8_t read_io_type = 0;  // raw code: the controller may echo any byte
    uint16_t read_io_index = 0;
    uint16_t read_io_mask = 0;
    uint16_t read_io_value = 0;
    uint32_t time_stamp = 0;
    PoseData pose;
    std::array<float, 9> joints{};
    std::array<float, 9> motor_current{};

    StatusBitfield status_bits() const { return StatusBitfield::from_byte(status); }
    // "RobotStatePacket ( seq: ..., motor_current: [...] )"
    std::string display() const;
    bool operator==(const RobotStatusPacket&) const = default;
};

struct CommandPositionResponsePacket {
    uint32_t timestamp = 0;
    PoseData position;
    std::array<float, 9> joints{};
    bool operator==(const CommandPositionResponsePacket&) const = default;
};

struct ThresholdTableResponsePacket {
    uint32_t axis_number = 0;
    uint32_t limit_type = 0;
    uint32_t vmax = 0;
    uint32_t inter_check_time = 0;
    std::array<float, 20> no_payload{};
    std::array<float, 20> max_payload{};
    bool operator==(const ThresholdTableResponsePacket&) const = default;
};

struct VersionNumberResponsePacket {
    uint32_t version = 0;
    bool operator==(const VersionNumberResponsePacket&) const = default;
};

// What arrives, one value per decoded datagram.
using RxPackets = std::variant<RobotStatusPacket, CommandPositionResponsePacket, ThresholdTableResponsePacket,
                               VersionNumberResponsePacket>;

// What is sent. Start and VersionNumberRequest always carry header version 3.
struct StartPacket {
    bool operator==(const StartPacket&) const = default;
};
struct StopPacket {
    bool operator==(const StopPacket&) const = default;
};
struct ThresholdTableRequest {
    uint32_t axis_number = 1;  // counted from 1
    uint32_t limit_type = 0;   // 0 velocity, 1 acceleration, 2 jerk
    bool operator==(const ThresholdTableRequest&) const = default;
};
struct CommandPositionRequest {
    bool operator==(const CommandPositionRequest&) const = default;
};
struct VersionNumberRequest {
    bool operator==(const VersionNumberRequest&) const = default;
};
using TxPackets = std::variant<StartPacket, MotionCommandPacket, StopPacket, ThresholdTableRequest,
                               CommandPositionRequest, VersionNumberRequest>;

// Float texts of the packet text forms.
namespace text {
// Shortest round-trip digits, no exponent, no fraction on whole numbers ("1", "0.5").
std::string plain(float v);
// Shortest round-trip digits with at least one fractional digit; exponent form ("1e-5",
// "1.5e16") for a non-zero magnitude below 1e-4 or from 1e16 on.
std::string list_item(float v);
std::string list_item(double v);
template <class F, size_t N>
std::string list(const std::array<F, N>& values) {
    std::string out = "[";
    for (size_t i = 0; i < N; ++i) {
        if (i != 0) out += ", ";
        out += list_item(values[i]);
    }
    out += ']';
    return out;
}
}  // namespace text

}  // namespace kelvane::stmo
