// Joint formats and templates: conversion of joint values between the four formats.
#include "common/joints.hpp"

#include <algorithm>

namespace kelvane {

// Any value other than Linear prints as "Rotary".
std::string_view name(JointType type) {
    return type == JointType::Linear ? "Linear" : "Rotary";
}

std::string_view name(JointFormat format) {
    switch (format) {
        case JointFormat::AbsRad:
            return "AbsRad";
        case JointFormat::FanucRad:
            return "FanucRad";
        case JointFormat::AbsDeg:
            return "AbsDeg";
        case JointFormat::FanucDeg:
            return "FanucDeg";
    }
    // Reached only for a value outside the four enumerators.
    return "Unknown";
}

namespace {

// Short aliases for the template tables below.
constexpr JointType R = JointType::Rotary;
constexpr JointType L = JointType::Linear;

bool is_fanuc(JointFormat f) {
    return f == JointFormat::FanucRad || f == JointFormat::FanucDeg;
}
bool is_degrees(JointFormat f) {
    return f == JointFormat::AbsDeg || f == JointFormat::FanucDeg;
}

enum class UnitStep { None, DegToRad, RadToDeg };

// Only whether each side is in degrees matters here; the FANUC-versus-absolute difference is
// handled by re-basing J3.
UnitStep unit_step(JointFormat target, JointFormat source) {
    if (is_degrees(source) == is_degrees(target)) return UnitStep::None;
    return is_degrees(source) ? UnitStep::DegToRad : UnitStep::RadToDeg;
}

}  // namespace

// Each template is a function-local static, built on the first call and shared by reference after
// that.
const JointTemplate& JointTemplate::SIX() {
    static const JointTemplate t{{R, R, R, R, R, R}};
    return t;
}
const JointTemplate& JointTemplate::SIX_LINEAR_TRACK() {
    static const JointTemplate t{{R, R, R, R, R, R, L}};
    return t;
}
const JointTemplate& JointTemplate::FOUR() {
    static const JointTemplate t{{R, R, R, R}};
    return t;
}
const JointTemplate& JointTemplate::FOUR_LINEAR_TRACK() {
    static const JointTemplate t{{R, R, R, R, L}};
    return t;
}
const JointTemplate& JointTemplate::FIVE() {
    static const JointTemplate t{{R, R, R, R, R}};
    return t;
}
const JointTemplate& JointTemplate::FIVE_LINEAR_TRACK() {
    static const JointTemplate t{{R, R, R, R, R, L}};
    return t;
}

std::string JointTemplate::display() const {
    std::string out = "JointTemplate[";
    for (size_t i = 0; i < joints.size(); ++i) {
        if (i != 0) out += ", ";
        out += joints[i] == JointType::Rotary ? 'R' : 'L';
    }
    out += ']';
    return out;
}

// J3 is re-based before scaling, in the source unit. From FanucDeg to AbsRad, J2 30 and J3 10 give
// absolute J3 40 degrees, and then both values are scaled to radians.
void convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl, std::span<double> v) {
    if (target == source) return;
    // With fewer than three values there is no J3 to re-base, but the unit step still runs.
    if (v.size() >= 3) {
        if (is_fanuc(source) && !is_fanuc(target)) {
            v[2] = v[1] + v[2];
        } else if (!is_fanuc(source) && is_fanuc(target)) {
            v[2] = v[2] - v[1];
        }
    }
    const UnitStep step = unit_step(target, source);
    if (step == UnitStep::None) return;
    constexpr double pi = 3.141592653589793;
    // Only indices covered by both the template and `v` are scaled. Values beyond a short template
    // keep the source unit.
    const size_t n = std::min(tmpl.joints.size(), v.size());
    for (size_t i = 0; i < n; ++i) {
        if (tmpl.joints[i] != JointType::Rotary) continue;
        // Degrees are divided by 180 before the multiplication by pi, and radians are multiplied
        // by 180 before the division. Reordering these steps can change the last bit of the
        // result.
        v[i] = step == UnitStep::DegToRad ? (v[i] / 180.0) * pi : (v[i] * 180.0) / pi;
    }
}

std::array<float, 9> convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl,
                                  const std::array<float, 9>& joints) {
    // Works on a copy and returns it; the array passed in is left untouched.
    std::array<float, 9> v = joints;
    if (target == source) return v;
    // All nine slots exist, so J3 is re-based even when the template has fewer than three joints.
    if (is_fanuc(source) && !is_fanuc(target)) {
        v[2] = v[2] + v[1];
    } else if (!is_fanuc(source) && is_fanuc(target)) {
        v[2] = v[2] - v[1];
    }
    const UnitStep step = unit_step(target, source);
    if (step == UnitStep::None) return v;
    // One rounded float factor for each direction, close to pi/180 and 180/pi, replaces the
    // division done by the double overload. Results can therefore differ from that overload in the
    // last bits.
    const float factor = step == UnitStep::DegToRad ? 0.017453292f : 57.29578f;
    // A template longer than nine joints is cut at nine.
    const size_t n = std::min<size_t>(tmpl.joints.size(), 9);
    for (size_t i = 0; i < n; ++i) {
        if (tmpl.joints[i] == JointType::Rotary) v[i] = v[i] * factor;
    }
    return v;
}

}  // namespace kelvane
