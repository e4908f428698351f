// Tests of joint formats, templates and conversions (64-bit list and 32-bit nine-joint forms).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "common/joints.hpp"

namespace {

using kelvane::convert_from;
using kelvane::JointDataSizeError;
using kelvane::JointFormat;
using kelvane::JointTemplate;
using kelvane::JointType;

constexpr double kPi = 3.141592653589793;
constexpr JointFormat kFormats[] = {JointFormat::AbsRad, JointFormat::FanucRad, JointFormat::AbsDeg,
                                    JointFormat::FanucDeg};

// Bit-for-bit equality, so NaN compares and -0.0 differs from 0.0.
template <class T>
void expect_same_bits(const std::vector<T>& got, const std::vector<T>& want) {
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::bit_cast<Bits>(got[i]), std::bit_cast<Bits>(want[i]))
            << "index " << i << ": " << got[i] << " vs " << want[i];
    }
}

std::vector<double> convert(JointFormat target, JointFormat source, const JointTemplate& t,
                            std::vector<double> v) {
    convert_from(target, source, t, v);
    return v;
}

TEST(JointEnums, CodesAndNames) {
    EXPECT_EQ(static_cast<int>(JointType::Linear), 0);
    EXPECT_EQ(static_cast<int>(JointType::Rotary), 1);
    EXPECT_EQ(kelvane::name(JointType::Linear), "Linear");
    EXPECT_EQ(kelvane::name(JointType::Rotary), "Rotary");
    const char* names[] = {"AbsRad", "FanucRad", "AbsDeg", "FanucDeg"};
    for (int code = 0; code < 4; ++code) {
        EXPECT_EQ(static_cast<int>(kFormats[code]), code);
        EXPECT_EQ(kelvane::name(kFormats[code]), names[code]);
    }
}

TEST(JointTemplates, PresetsAndText) {
    struct Case {
        const JointTemplate& t;
        const char* text;
    };
    const Case cases[] = {
        {JointTemplate::SIX(), "JointTemplate[R, R, R, R, R, R]"},
        {JointTemplate::SIX_LINEAR_TRACK(), "JointTemplate[R, R, R, R, R, R, L]"},
        {JointTemplate::FOUR(), "JointTemplate[R, R, R, R]"},
        {JointTemplate::FOUR_LINEAR_TRACK(), "JointTemplate[R, R, R, R, L]"},
        {JointTemplate::FIVE(), "JointTemplate[R, R, R, R, R]"},
        {JointTemplate::FIVE_LINEAR_TRACK(), "JointTemplate[R, R, R, R, R, L]"},
        {JointTemplate{}, "JointTemplate[]"},
        {JointTemplate{{JointType::Linear, JointType::Rotary}}, "JointTemplate[L, R]"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.t.display(), c.text);
}

// The sixteen combinations, written out as the rules state them: the J3 step, then the unit.
enum class J3 { None, AddJ2, SubJ2 };
enum class Unit { None, DegToRad, RadToDeg };
struct Combo {
    JointFormat target, source;
    J3 j3;
    Unit unit;
};
constexpr JointFormat AR = JointFormat::AbsRad, FR = JointFormat::FanucRad, AD = JointFormat::AbsDeg,
                      FD = JointFormat::FanucDeg;
const Combo kCombos[] = {
    {AR, AR, J3::None, Unit::None},      {AR, FR, J3::AddJ2, Unit::None},
    {AR, AD, J3::None, Unit::DegToRad},  {AR, FD, J3::AddJ2, Unit::DegToRad},
    {FR, AR, J3::SubJ2, Unit::None},     {FR, FR, J3::None, Unit::None},
    {FR, AD, J3::SubJ2, Unit::DegToRad}, {FR, FD, J3::None, Unit::DegToRad},
    {AD, AR, J3::None, Unit::RadToDeg},  {AD, FR, J3::AddJ2, Unit::RadToDeg},
    {AD, AD, J3::None, Unit::None},      {AD, FD, J3::AddJ2, Unit::None},
    {FD, AR, J3::SubJ2, Unit::RadToDeg}, {FD, FR, J3::None, Unit::RadToDeg},
    {FD, AD, J3::SubJ2, Unit::None},     {FD, FD, J3::None, Unit::None},
};

TEST(JointConversion, SixteenCombinations64) {
    // A linear track as the seventh joint and an eighth value beyond the template.
    const std::vector<double> input = {0.37, 20.5, -31.25, 40.0, 1e-9, -60.0, 500.0, 12.0};
    for (const Combo& c : kCombos) {
        std::vector<double> want = input;
        if (c.j3 == J3::AddJ2) want[2] = want[1] + want[2];
        if (c.j3 == J3::SubJ2) want[2] = want[2] - want[1];
        for (size_t i = 0; i < 6; ++i) {
            if (c.unit == Unit::DegToRad) want[i] = (want[i] / 180.0) * kPi;
            if (c.unit == Unit::RadToDeg) want[i] = (want[i] * 180.0) / kPi;
        }
        SCOPED_TRACE(std::string(kelvane::name(c.source)) + " -> " + std::string(kelvane::name(c.target)));
        expect_same_bits(convert(c.target, c.source, JointTemplate::SIX_LINEAR_TRACK(), input), want);
    }
}

TEST(JointConversion, SixteenCombinations32) {
    const std::array<float, 9> input = {0.1f, 20.5f, -31.25f, 40.0f, 1e-9f, -60.0f, 500.0f, 12.0f, 3.0f};
    for (const Combo& c : kCombos) {
        std::array<float, 9> want = input;
        if (c.j3 == J3::AddJ2) want[2] = want[2] + want[1];
        if (c.j3 == J3::SubJ2) want[2] = want[2] - want[1];
        for (size_t i = 0; i < 6; ++i) {
            if (c.unit == Unit::DegToRad) want[i] = want[i] * 0.017453292f;
            if (c.unit == Unit::RadToDeg) want[i] = want[i] * 57.29578f;
        }
        SCOPED_TRACE(std::string(kelvane::name(c.source)) + " -> " + std::string(kelvane::name(c.target)));
        const auto got = convert_from(c.target, c.source, JointTemplate::SIX_LINEAR_TRACK(), input);
        expect_same_bits(std::vector<float>(got.begin(), got.end()),
                         std::vector<float>(want.begin(), want.end()));
    }
}

TEST(JointConversion, EdgeCases64) {
    struct Case {
        const char* what;
        JointFormat target, source;
        JointTemplate t;
        std::vector<double> in, out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"FANUC degrees to absolute",
         AD,
         FD,
         JointTemplate::SIX(),
         {0, 10, 5, 0, 0, 0},
         {0, 10, 15, 0, 0, 0}},
        {"J3 re-based in degrees before the unit step",
         FR,
         AD,
         JointTemplate::SIX(),
         {0, 90, 90, 0, 0, 0},
         {0, kPi / 2, 0.0, 0, 0, 0}},
        {"the track is never scaled",
         AR,
         AD,
         JointTemplate::SIX_LINEAR_TRACK(),
         {0, 0, 0, 0, 0, 0, 500},
         {0, 0, 0, 0, 0, 0, 500}},
        {"values beyond the template stay unscaled",
         AR,
         FD,
         JointTemplate::FOUR(),
         {180, 90, 0, 180, 180, 180},
         {kPi, kPi / 2, kPi / 2, kPi, 180, 180}},
        {"two-joint template, three values",
         FR,
         AD,
         JointTemplate{{JointType::Rotary, JointType::Rotary}},
         {180, 90, 45},
         {kPi, kPi / 2, -45}},
        {"empty template: only J3 moves", FD, AR, JointTemplate{}, {1, 2, 3, 4}, {1, 2, 1, 4}},
        {"empty template, two values", FD, AR, JointTemplate{}, {1, 2}, {1, 2}},
        {"no values", AD, FR, JointTemplate::SIX(), {}, {}},
        {"same format leaves everything", FD, FD, JointTemplate::SIX(), {nan, -0.0, inf}, {nan, -0.0, inf}},
        {"non-finite values pass through", AD, AR, JointTemplate::SIX(), {inf, -inf, nan}, {inf, -inf, nan}},
        // The order of operations decides the last bit: (x / 180) * pi and (x * 180) / pi.
        {"degrees to radians divides first",
         AR,
         AD,
         JointTemplate::SIX(),
         {0.37},
         {std::bit_cast<double>(0x3f7a736889d66dd0ULL)}},
        {"radians to degrees multiplies first",
         AD,
         AR,
         JointTemplate::SIX(),
         {0.013},
         {std::bit_cast<double>(0x3fe7d5c57636538eULL)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same_bits(convert(c.target, c.source, c.t, c.in), c.out);
    }
}

TEST(JointConversion, EdgeCases32) {
    const auto f = [](uint32_t bits) { return std::bit_cast<float>(bits); };
    struct Case {
        const char* what;
        JointFormat target, source;
        JointTemplate t;
        std::array<float, 9> in, out;
    };
    const Case cases[] = {
        {"one multiplication by the float constant",
         AR,
         AD,
         JointTemplate::SIX(),
         {10, 20, 0, 0, 0, 0, 10, 10, 10},
         {f(0x3e32b8c2), f(0x3eb2b8c2), 0, 0, 0, 0, 10, 10, 10}},
        {"J3 in floats, then degrees",
         FD,
         AR,
         JointTemplate::SIX(),
         {0, 0.1f, 0.3f, 0, 0, 0, 0, 0, 0},
         {0, f(0x40b758b4), f(0x413758b5), 0, 0, 0, 0, 0, 0}},
        {"FOUR scales J1..J4 only, J3 still re-based",
         AR,
         FD,
         JointTemplate::FOUR(),
         {10, 20, 30, 10, 10, 10, 10, 10, 10},
         {f(0x3e32b8c2), f(0x3eb2b8c2), f(0x3f5f66f3), f(0x3e32b8c2), 10, 10, 10, 10, 10}},
        {"J3 re-based under an empty template",
         FR,
         AR,
         JointTemplate{},
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {1, 2, 1, 4, 5, 6, 7, 8, 9}},
        {"a template longer than nine joints",
         AR,
         AD,
         JointTemplate{std::vector<JointType>(12, JointType::Rotary)},
         {10, 10, 10, 10, 10, 10, 10, 10, 10},
         {f(0x3e32b8c2), f(0x3e32b8c2), f(0x3e32b8c2), f(0x3e32b8c2), f(0x3e32b8c2), f(0x3e32b8c2),
          f(0x3e32b8c2), f(0x3e32b8c2), f(0x3e32b8c2)}},
        {"same format",
         FR,
         FR,
         JointTemplate::SIX(),
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = convert_from(c.target, c.source, c.t, c.in);
        expect_same_bits(std::vector<float>(got.begin(), got.end()),
                         std::vector<float>(c.out.begin(), c.out.end()));
    }
}

TEST(JointArrays, ToArray) {
    const std::vector<double> seven = {1, 2, 3, 4, 5, 6, 7};
    const auto six = kelvane::to_array<6>(seven);
    ASSERT_TRUE(six.has_value());
    EXPECT_EQ(*six, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(kelvane::to_array<4>({1, 2, 3, 4}).value(), (std::array<double, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(kelvane::to_array<9>({1, 2, 3, 4, 5, 6, 7, 8, 9}).has_value());

    struct Case {
        std::expected<void, JointDataSizeError> result;
        uint64_t len;
    };
    const auto fails = [](auto r) -> std::expected<void, JointDataSizeError> {
        if (r) return {};
        return std::unexpected(r.error());
    };
    const Case cases[] = {
        {fails(kelvane::to_array<6>({1, 2, 3, 4, 5})), 5},
        {fails(kelvane::to_array<9>({1, 2, 3, 4, 5, 6, 7, 8})), 8},
        {fails(kelvane::to_array<4>({})), 0},
        {fails(kelvane::to_array<7>(std::vector<double>(6, 0.0))), 6},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error().len, c.len);
        EXPECT_EQ(c.result.error().display(), "Joint data len is too small: " + std::to_string(c.len));
    }
    EXPECT_EQ(JointDataSizeError{5}.display(), "Joint data len is too small: 5");
}

}  // namespace
