// Float text: std::to_chars gives the shortest digits, laid out here.
#include "common/float_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kelvane::json {
namespace {

// Lays out the shortest scientific text of `v` ("-1.2345e+08" from std::to_chars) as
// `layout` says. The choice of form follows the shortest decimal, not the binary value: the
// float nearest 1e13 is 9999999827968 but its digits are "1e13".
template <class F>
void append_shortest(std::string& out, F v, const ShortestLayout& layout) {
    if (v == 0) {
        if (std::signbit(v)) out += '-';
        out += layout.whole_fraction ? "0.0" : "0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    int n = 0;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    // p is at 'e', followed by the sign and at least two exponent digits.
    ++p;
    bool negative_exp = *p == '-';
    ++p;
    int exp = 0;
    for (; p != end; ++p) exp = exp * 10 + (*p - '0');
    if (negative_exp) exp = -exp;

    if (exp >= layout.min_exp && exp < layout.max_exp) {
        int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out.append(digits, static_cast<std::size_t>(n));
        } else if (point >= n) {
            out.append(digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(point - n), '0');
            if (layout.whole_fraction) out += ".0";
        } else {
            out.append(digits, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits + point, static_cast<std::size_t>(n - point));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += 'e';
    if (exp < 0)
        out += '-';
    else if (layout.plus_exponent)
        out += '+';
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp < 0 ? -exp : exp);
    out.append(ebuf, er.ptr);
}

template <class F>
std::string shortest_text(F v, const ShortestLayout& layout) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s;
    append_shortest(s, v, layout);
    return s;
}

// Non-finite values have no JSON number: they are written as null.
template <class F>
void append_json_number(std::string& out, F v, int min_exp, int max_exp) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    append_shortest(out, v, ShortestLayout{min_exp, max_exp, true, true});
}

}  // namespace

void append_f32_pretty(std::string& out, float v) { append_json_number(out, v, -6, 13); }

std::string format_f32_pretty(float v) {
    std::string s;
    append_f32_pretty(s, v);
    return s;
}

void append_f64(std::string& out, double v) { append_json_number(out, v, -5, 16); }

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}

std::string format_shortest(float v, const ShortestLayout& layout) { return shortest_text(v, layout); }
std::string format_shortest(double v, const ShortestLayout& layout) { return shortest_text(v, layout); }

std::string format_f64_message(double v) { return shortest_text(v, ShortestLayout{-5, 16, false, true}); }

float narrow_to_f32(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    constexpr double kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on IEEE rounding (ties to
    // even, and the largest float's last bit is odd) gives an infinity.
    constexpr double kInfFrom = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    double mag = std::fabs(v);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (mag >= kInfFrom) return std::signbit(v) ? -kInf : kInf;
    if (mag > kMax) return static_cast<float>(std::signbit(v) ? -kMax : kMax);
    return static_cast<float>(v);
}

}  // namespace kelvane::json
