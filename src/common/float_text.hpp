// Text of floating-point numbers: shortest round-trip digits laid out in fixed or
// exponent form (for JSON and for packet texts), and the IEEE narrowing of a double to a float.
#pragma once

#include <climits>
#include <string>

namespace kelvane::json {

// How the shortest round-trip digits of a value are laid out.
struct ShortestLayout {
    // Fixed notation when the decimal exponent of the first digit lies in [min_exp, max_exp),
    // exponent form otherwise. The choice follows the shortest digits, not the binary value.
    int min_exp;
    int max_exp;
    bool plus_exponent;   // "1e+16" rather than "1e16"
    bool whole_fraction;  // ".0" after whole numbers in fixed notation ("90.0", "0.0" not "0")
};

// Always fixed, no fraction on whole numbers: "1", "0.5", "-0", "0.000001".
inline constexpr ShortestLayout kPlainLayout{INT_MIN, INT_MAX, false, false};
// Fixed with at least one fractional digit for 1e-4 <= |v| < 1e16, else "1e-5", "1.5e16".
inline constexpr ShortestLayout kListLayout{-4, 16, false, true};

// The shortest digits of `v` laid out as `layout` says; NaN and infinities are "NaN", "inf"
// and "-inf".
std::string format_shortest(float v, const ShortestLayout& layout);
std::string format_shortest(double v, const ShortestLayout& layout);

// Shortest decimal that reads back as the same 32-bit value: fixed notation with at
// least one fractional digit when 1e-6 <= |v| < 1e13 ("0.1", "90.0", "0.000001"),
// otherwise exponent form with a signed exponent ("1e+13", "1.5e-7"). Zero is "0.0"
// or "-0.0"; NaN and infinities are "null", as JSON cannot hold them.
std::string format_f32_pretty(float v);
void append_f32_pretty(std::string& out, float v);

// The same for a 64-bit value, fixed when 1e-5 <= |v| < 1e16
// ("0.10000000149011612", "9999999827968.0", "1.0000000116860974e-7").
std::string format_f64(double v);
void append_f64(std::string& out, double v);

// The float text that reader error messages quote ("floating point `1e-7`"): the 64-bit
// layout above but with no "+" on a positive exponent, and "NaN", "inf", "-inf".
std::string format_f64_message(double v);

// Round to the nearest float, ties to even, as IEEE conversion does: magnitudes that round
// beyond the largest float become infinities of their sign, NaN stays NaN. Unlike a plain
// cast, defined for every input.
float narrow_to_f32(double v);

}  // namespace kelvane::json
