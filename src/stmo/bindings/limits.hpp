// Python classes of the joint movement limits: AxisMotionConstraint, JointMovementLimit,
// JointMovementLimits.
#pragma once

#include "py/records.hpp"
#include "stmo/limits.hpp"

namespace kelvane::fields {

// An empty fields tuple gives AxisMotionConstraint no generated attributes; its two tables are
// exposed by getters in limits.cpp.
template <>
struct Record<stmo::AxisMotionConstraint> {
    static constexpr std::string_view name = "AxisMotionConstraint";
    static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<stmo::JointMovementLimit> {
    using R = stmo::JointMovementLimit;
    static constexpr std::string_view name = "JointMovementLimit";
    // All three fields are kReadOnly, and their names match the three entries of spec.ctor in
    // limits.cpp.
    static constexpr auto fields = std::make_tuple(field("velocity", "velocity", &R::velocity, kReadOnly),
                                                   field("acceleration", "acceleration", &R::acceleration, kReadOnly),
                                                   field("jerk", "jerk", &R::jerk, kReadOnly));
};

template <>
struct Record<stmo::JointMovementLimits> {
    using R = stmo::JointMovementLimits;
    static constexpr std::string_view name = "JointMovementLimits";
    // Only vmax is a field. joints is stored as slots that are tested one by one, and the
    // limits_joints getter exposes it as a list of the filled ones.
    static constexpr auto fields = std::make_tuple(field("vmax", "vmax", &R::vmax, kReadOnly));
};

}  // namespace kelvane::fields

namespace kelvane::py {

// Each build() is defined in limits.cpp and assembles the class from a RecordSpec.
template <>
struct ClassDef<stmo::AxisMotionConstraint> {
    static PyTypeObject* build();
};
template <>
struct ClassDef<stmo::JointMovementLimit> {
    static PyTypeObject* build();
};
template <>
struct ClassDef<stmo::JointMovementLimits> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py

namespace kelvane::stmo::py {

// Adds the three limit classes to the stmo submodule, in their fixed order.
bool register_limits(PyObject* module);

}  // namespace kelvane::stmo::py
