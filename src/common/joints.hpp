// Joint formats and templates: conversion of joint values between the four formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// A linear joint (a track) is never scaled by a unit conversion.
enum class JointType : uint8_t { Linear = 0, Rotary = 1 };

// The FANUC formats give J3 relative to J2 (FANUC J3 = absolute J3 - J2).
enum class JointFormat : uint8_t { AbsRad = 0, FanucRad = 1, AbsDeg = 2, FanucDeg = 3 };

std::string_view name(JointType type);      // "Linear", "Rotary"
std::string_view name(JointFormat format);  // "AbsRad", "FanucRad", "AbsDeg", "FanucDeg"

// The ordered joint types of a robot (any length, zero included).
struct JointTemplate {
    std::vector<JointType> joints;

    // The ready-made templates; the linear track is always the last joint.
    static const JointTemplate& SIX();                // R R R R R R
    static const JointTemplate& SIX_LINEAR_TRACK();   // R R R R R R L
    static const JointTemplate& FOUR();               // R R R R
    static const JointTemplate& FOUR_LINEAR_TRACK();  // R R R R L
    static const JointTemplate& FIVE();               // R R R R R
    static const JointTemplate& FIVE_LINEAR_TRACK();  // R R R R R L

    size_t size() const { return joints.size(); }
    // "JointTemplate[R, R, L]"; "JointTemplate[]" when empty.
    std::string display() const;
};

// Converts `v` (v[0] is J1) in place from `source` to `target` under `tmpl`, in 64-bit floats:
// J3 re-based first (in the source unit, whenever v holds at least 3 values), then rotary
// joints within both the template and v scaled.
void convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl, std::span<double> v);

// The 32-bit form for a nine-joint record: J3 is always re-based; joints Ji with
// i - 1 < min(template length, 9) that are rotary are scaled by one float multiplication.
std::array<float, 9> convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl,
                                  const std::array<float, 9>& joints);

// A float list too short for the array asked of it.
struct JointDataSizeError {
    uint64_t len = 0;
    std::string display() const { return "Joint data len is too small: " + std::to_string(len); }
    bool operator==(const JointDataSizeError&) const = default;
};

// The first N values of `v` (values beyond N are dropped).
template <size_t N>
    requires(N >= 4 && N <= 9)
std::expected<std::array<double, N>, JointDataSizeError> to_array(std::vector<double> v) {
    if (v.size() < N) return std::unexpected(JointDataSizeError{static_cast<uint64_t>(v.size())});
    std::array<double, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = v[i];
    return out;
}

}  // namespace kelvane
