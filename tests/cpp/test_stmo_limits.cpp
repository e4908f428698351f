// Tests of joint movement limits: interpolation, filling from responses, text forms and JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "stmo/limits.hpp"

namespace kelvane::stmo {
namespace {

// Builds a constraint whose no-payload table holds 1, 2, 3 and on up to kThresholdEntries, with
// each max-payload entry raised by offset; ramp(10) gives 11, 12, 13 and so on.
AxisMotionConstraint ramp(float offset = 0) {
    AxisMotionConstraint c;
    for (size_t i = 0; i < kThresholdEntries; ++i) {
        c.no_payload[i] = static_cast<float>(i + 1);
        c.max_payload[i] = static_cast<float>(i + 1) + offset;
    }
    return c;
}

// The third argument is the full speed spread over the table. With 100 and the twenty ramp
// entries, each step is 5. So 12.5 lies half way between the second and third entries (2 and 3)
// and gives 2.5. At or below 5 the first entry holds, and 110 runs on past the last entry to 22.
TEST(StmoLimits, SpeedInterpolation) {
    const AxisMotionConstraint c = ramp();
    const std::pair<double, double> cases[] = {{5, 1},     {2, 1},   {0, 1},   {-10, 1},
                                               {12.5, 2.5}, {25, 5}, {100, 20}, {110, 22}};
    for (const auto& [speed, limit] : cases) {
        SCOPED_TRACE(speed);
        EXPECT_DOUBLE_EQ(c.calculate(speed, 0, 100, 0), limit);
    }
    // A full speed of zero, below zero or NaN is not used: the first entry comes back whatever the
    // speed.
    EXPECT_EQ(c.calculate(90, 0, 0, 0), 1.0);
    EXPECT_EQ(c.calculate(90, 0, -5, 0), 1.0);
    EXPECT_EQ(c.calculate(90, 0, std::nan(""), 0), 1.0);
    // A NaN speed is not clamped to the first entry but comes back as NaN.
    EXPECT_TRUE(std::isnan(c.calculate(std::nan(""), 0, 100, 0)));
}

// The fourth argument is the largest payload and the second the payload carried. The result mixes
// the two tables' values by the payload's share of the maximum. At speed 25 the tables give 5 and
// 15, so payload 5 of 10 gives 10.
TEST(StmoLimits, PayloadInterpolation) {
    const AxisMotionConstraint c = ramp(10);
    EXPECT_DOUBLE_EQ(c.calculate(25, 5, 100, 0), 5);      // no max payload: no-payload table
    EXPECT_DOUBLE_EQ(c.calculate(25, 5, 100, -1), 5);
    EXPECT_DOUBLE_EQ(c.calculate(25, 50, 100, 10), 15);   // above the maximum: maximum table
    EXPECT_DOUBLE_EQ(c.calculate(25, -3, 100, 10), 5);    // negative: no-payload table
    EXPECT_DOUBLE_EQ(c.calculate(25, 5, 100, 10), 10);    // half way
    // A NaN maximum counts as none and yields the no-payload value, whereas a NaN payload yields
    // NaN.
    EXPECT_DOUBLE_EQ(c.calculate(25, 5, 100, std::nan("")), 5);
    EXPECT_TRUE(std::isnan(c.calculate(25, std::nan(""), 100, 10)));
}

// Axis numbers start at 1, so axis 2 fills slot 1; limit type 1 fills the acceleration constraint
// and leaves velocity at its default.
TEST(StmoLimits, AcceptFillsSlotsAndKeepsFirstNonZeroVmax) {
    JointMovementLimits l;
    ThresholdTableResponsePacket r;
    r.axis_number = 2;
    r.limit_type = 1;
    r.vmax = 0;
    r.no_payload[0] = 3;
    EXPECT_TRUE(l.accept(r));
    EXPECT_EQ(l.vmax, 0u);
    ASSERT_TRUE(l.joints[1]);
    EXPECT_EQ(l.joints[1]->acceleration.no_payload[0], 3.0f);
    EXPECT_EQ(l.joints[1]->velocity, AxisMotionConstraint{});
    // The first non-zero vmax (500) is kept and the later 700 does not replace it; type 2 writes
    // elsewhere, leaving acceleration's 3 in place.
    r.vmax = 500;
    r.limit_type = 2;
    EXPECT_TRUE(l.accept(r));
    r.vmax = 700;
    EXPECT_TRUE(l.accept(r));
    EXPECT_EQ(l.vmax, 500u);
    EXPECT_EQ(l.joints[1]->acceleration.no_payload[0], 3.0f);
    // Axis 0, axis 10 and limit type 3 are each refused.
    for (auto [axis, type] : {std::pair<uint32_t, uint32_t>{0, 0}, {10, 0}, {1, 3}}) {
        r.axis_number = axis;
        r.limit_type = type;
        EXPECT_FALSE(l.accept(r));
    }
    // A refused packet leaves no slot behind.
    EXPECT_FALSE(l.joints[0]);
}

// display() writes each entry in list_item form, so integral values gain .0 and very small or
// large ones take an exponent; zeros supplies the other eighteen of the twenty entries.
TEST(StmoLimits, TextForms) {
    AxisMotionConstraint c;
    c.no_payload[0] = 12;
    c.no_payload[1] = 0.5f;
    c.max_payload[0] = 1e-5f;
    c.max_payload[1] = 1.5e16f;
    const std::string zeros = ", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]";
    EXPECT_EQ(c.display(), "AxisMotionConstraint(no_payload: [12.0, 0.5" + zeros + ", max_payload: [1e-5, 1.5e16" +
                               zeros + ")");
    JointMovementLimit j{c, c, c};
    EXPECT_EQ(j.display(), "JointMovementLimit(velocity: " + c.display() + ", acceleration: " + c.display() +
                               ", jerk: " + c.display() + ")");
    JointMovementLimits l;
    l.vmax = 9;
    EXPECT_EQ(l.display(), "JointMovementLimits(vmax: 9, joints: [])");
    l.joints[2] = j;
    l.joints[7] = j;
    // Only filled slots are listed, in slot order, each in its debug() form rather than display().
    EXPECT_EQ(l.display(), "JointMovementLimits(vmax: 9, joints: [" + j.debug() + ", " + j.debug() + "])");
    EXPECT_TRUE(j.debug().starts_with("JointMovementLimit { velocity: AxisMotionConstraint { no_payload: [12.0, "));
}

TEST(StmoLimits, JsonRoundTrip) {
    JointMovementLimits l;
    l.vmax = 4000;
    // The last three slots stay empty and are written as null, so the joints array always has nine
    // entries.
    for (size_t i = 0; i < 6; ++i) l.joints[i] = JointMovementLimit{ramp(0.1f), ramp(), ramp(2)};
    const std::string text = l.as_json();
    // Floats are written in their shortest form, so 1.1f comes out as 1.1.
    EXPECT_TRUE(text.starts_with("{\"vmax\":4000,\"joints\":[{\"velocity\":{\"no_payload\":[1.0,2.0,"));
    EXPECT_NE(text.find("\"max_payload\":[1.1,2.1,"), std::string::npos);
    EXPECT_TRUE(text.ends_with("]}},null,null,null]}"));
    auto back = JointMovementLimits::from_json(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, l);

    AxisMotionConstraint odd;
    // An infinite entry, which JSON cannot hold, is written as null.
    odd.no_payload[0] = std::numeric_limits<float>::infinity();
    JointMovementLimits n;
    n.joints[8] = JointMovementLimit{odd, odd, odd};
    EXPECT_NE(n.as_json().find("\"no_payload\":[null,0.0,"), std::string::npos);
}

// Joins n copies of item inside brackets: table(3, "2.5") is [2.5,2.5,2.5].
std::string table(size_t n, const char* item = "1") {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(item);
    return s + "]";
}

std::string nulls(size_t n) { return table(n, "null"); }

TEST(StmoLimits, JsonReaderForms) {
    // Fields may come in any order, and unknown ones such as extra are skipped even with nested
    // values.
    const std::string c = "{\"max_payload\":" + table(20) + ",\"extra\":[1,{}],\"no_payload\":" + table(20, "2.5") + "}";
    // A constraint may also be a two-element array with the no-payload table first, so this equals
    // c.
    const std::string as_array = "[" + table(20, "2.5") + "," + table(20) + "]";
    const std::string limit = "{\"jerk\":" + c + ",\"velocity\":" + as_array + ",\"acceleration\":" + c + "}";
    // The whole value may be a [vmax, joints] array with whitespace around it.
    auto l = JointMovementLimits::from_json(" [7, [null," + limit + ",null,null,null,null,null,null,null]] \n");
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->vmax, 7u);
    EXPECT_FALSE(l->joints[0]);
    ASSERT_TRUE(l->joints[1]);
    EXPECT_EQ(l->joints[1]->velocity, l->joints[1]->jerk);
    EXPECT_EQ(l->joints[1]->jerk.no_payload[19], 2.5f);
    // Nine nulls with vmax 0 equal a default-constructed value.
    auto empty = JointMovementLimits::from_json("{\"joints\":" + nulls(9) + ",\"vmax\":0}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, JointMovementLimits{});
}

TEST(StmoLimits, JsonReaderRefusals) {
    const std::string c = "{\"no_payload\":" + table(20) + ",\"max_payload\":" + table(20) + "}";
    const std::string limit = "{\"velocity\":" + c + ",\"acceleration\":" + c + ",\"jerk\":" + c + "}";
    // Joints must number exactly nine and vmax must appear once and fit in 32 bits unsigned
    // (4294967296 is 2^32). Tables need exactly twenty floats, and nothing may follow the value.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"vmax\":1,\"joints\":" + nulls(8) + "}", "invalid length 8"},
        {"{\"vmax\":1,\"joints\":" + nulls(10) + "}", "invalid length 10"},
        {"{\"joints\":" + nulls(9) + "}", "missing field `vmax`"},
        {"{\"vmax\":1,\"vmax\":2,\"joints\":" + nulls(9) + "}", "duplicate field `vmax`"},
        {"{\"vmax\":null,\"joints\":" + nulls(9) + "}", "invalid type: null"},
        {"{\"vmax\":-1,\"joints\":" + nulls(9) + "}", "invalid value: integer `-1`"},
        {"{\"vmax\":4294967296,\"joints\":" + nulls(9) + "}", "invalid value: integer `4294967296`"},
        {"{\"vmax\":1,\"joints\":[" + std::string("{\"velocity\":{\"no_payload\":") + table(19) +
             ",\"max_payload\":" + table(20) + "},\"acceleration\":" + c + ",\"jerk\":" + c + "}" +
             ",null,null,null,null,null,null,null,null]}",
         "invalid length 19"},
        {"{\"vmax\":1,\"joints\":[{\"velocity\":null,\"acceleration\":" + c + ",\"jerk\":" + c +
             "},null,null,null,null,null,null,null,null]}",
         "invalid type: null"},
        {"{\"vmax\":1,\"joints\":[{\"velocity\":{\"no_payload\":" + table(20, "null") + ",\"max_payload\":" +
             table(20) + "},\"acceleration\":" + c + ",\"jerk\":" + c + "},null,null,null,null,null,null,null,null]}",
         "invalid type: null, expected f32"},
        {"{\"vmax\":1,\"joints\":[" + limit + ",null,null,null,null,null,null,null,null]} x", "trailing characters"},
        {"{\"vmax\":1", "EOF while parsing"},
        {"\"x\"", "invalid type: string"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        auto r = JointMovementLimits::from_json(text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(fault), std::string::npos) << r.error().text();
        // Every error also reports where in the text it arose.
        EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
    }
}

}  // namespace
}  // namespace kelvane::stmo
