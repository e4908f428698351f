// Narrowing of 64-bit floats to 32 bits under IEEE round-to-nearest, without the
// undefined behaviour of a plain cast of an out-of-range double.
#pragma once

#include <cfloat>
#include <cmath>

namespace kelvane {

inline float narrow_to_f32(double d) {
    if (std::isnan(d)) return static_cast<float>(d);
    // Half an ulp above FLT_MAX: from there on (ties to even go up, FLT_MAX is odd)
    // the nearest float is infinity.
    constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
    const double mag = std::fabs(d);
    if (mag >= kOverflow) return d < 0 ? -INFINITY : INFINITY;
    if (mag > static_cast<double>(FLT_MAX)) return d < 0 ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(d);
}

}  // namespace kelvane
