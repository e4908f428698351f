// AsgValue: one ASG element as a tagged value, one alternative per element kind in tag order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "hmi/proto/asg/alarm_struct.hpp"
#include "hmi/proto/asg/position_struct.hpp"
#include "hmi/proto/asg/prog_status.hpp"

namespace kelvane::hmi::asg {

struct AsgValue {
    std::variant<int32_t, int16_t, int8_t, float, bool, std::string, PositionData, AlarmData, ProgramStatus> v;

    AsgTag tag() const { return static_cast<AsgTag>(v.index()); }
    friend bool operator==(const AsgValue&, const AsgValue&) = default;
};

}  // namespace kelvane::hmi::asg
