// Joint movement limits: the controller's threshold tables per axis, the interpolated limit for
// a tool-centre-point speed and payload, and their JSON text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "stmo/packets.hpp"

namespace kelvane::stmo {

inline constexpr size_t kThresholdEntries = 20;  // 5 %, 10 %, ... 100 % of vmax

// The limits of one derivative (velocity, acceleration or jerk) of one axis.
struct AxisMotionConstraint {
    std::array<float, kThresholdEntries> no_payload{};
    std::array<float, kThresholdEntries> max_payload{};

    // Interpolated in speed within each table, then between the tables by payload; in doubles.
    double calculate(double tcp_speed, double payload, double vmax, double max_payload_kg) const;
    // "AxisMotionConstraint(no_payload: [...], max_payload: [...])"
    std::string display() const;
    // "AxisMotionConstraint { no_payload: [...], max_payload: [...] }"
    std::string debug() const;
    bool operator==(const AxisMotionConstraint&) const = default;
};

struct JointMovementLimit {
    AxisMotionConstraint velocity;
    AxisMotionConstraint acceleration;
    AxisMotionConstraint jerk;

    std::string display() const;
    std::string debug() const;
    bool operator==(const JointMovementLimit&) const = default;
};

struct JointMovementLimits {
    uint32_t vmax = 0;
    std::array<std::optional<JointMovementLimit>, 9> joints{};

    // Stores one threshold table response: its tables go into constraint `limit_type` of slot
    // `axis_number` - 1 (a new slot starts zero-filled); vmax is kept from the first non-zero one.
    // A response naming no slot or no constraint is ignored and reported as false.
    bool accept(const ThresholdTableResponsePacket& response);

    // "JointMovementLimits(vmax: N, joints: [JointMovementLimit { ... }, ...])", filled slots only.
    std::string display() const;
    // {"vmax":N,"joints":[null or limit, ... nine]} without blanks, floats with 32-bit digits.
    std::string as_json() const;
    // Objects (keys in any order, unknown keys skipped) or arrays of the members in order.
    static std::expected<JointMovementLimits, json::Error> from_json(std::string_view text);
    bool operator==(const JointMovementLimits&) const = default;
};

}  // namespace kelvane::stmo
