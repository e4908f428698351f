// RMI member records: the joint-angle record's conversions, the JSON texts of the member
// enumerations, and the pose and offset records as an owner writes them in both renderings.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "common/record_json.hpp"
#include "rmi/proto/member_structs.hpp"

namespace {

using namespace kelvane;
using namespace kelvane::rmi;
using record_json::Codec;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Compares the raw bit patterns through std::bit_cast instead of using float equality, so each
// converted value must match the expected product exactly, with no tolerance. A failure names the
// joint as J1 to J9 and prints both values.
void expect_same_bits(const JointAngles& got, const std::array<float, 9>& want) {
    const auto values = got.as_array();
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(values[i]), std::bit_cast<uint32_t>(want[i]))
            << "J" << i + 1 << ": " << values[i] << " vs " << want[i];
    }
}

// Only the unit changes here: to_deg and to_rad scale a joint only when the template lists it as
// Rotary, and only up to nine joints. J7 to J9 keep 3, 4 and 5 under SIX, so that template scales
// six joints. The two-joint template scales just 0.5 and 1.0. An empty template leaves all nine
// values as they are. The twelve-joint template scales all nine and ignores its extra entries.
TEST(JointAnglesRecord, ToDegAndToRadScaleRotaryJointsOfTheTemplateOnly) {
    const JointTemplate two{{JointType::Rotary, JointType::Rotary}};
    const JointTemplate long_one{std::vector<JointType>(12, JointType::Rotary)};
    // One input set for to_deg and another for to_rad, so a single case shows which joints were
    // scaled and which were passed through.
    const JointAngles rad{0.5f, 1.0f, 1.0f, 2.0f, -1.0f, 0.25f, 3.0f, 4.0f, 5.0f};
    const JointAngles deg{90.0f, 10.0f, 20.0f, -45.0f, 1.0f, 0.0f, 500.0f, 7.0f, 8.0f};
    // The expected values are float products of these constants, compared bit for bit. The
    // record's conversion must therefore round to the same floats, for example 0.5f * 57.29578f
    // for J1.
    constexpr float kToDeg = 57.29578f;
    constexpr float kToRad = 0.017453292f;
    const struct Case {
        const char* what;
        JointAngles got;
        std::array<float, 9> want;
    } cases[] = {
        // Only the unit changes: J3 stays relative to J2.
        {"to_deg SIX",
         rad.to_deg(JointTemplate::SIX()),
         {0.5f * kToDeg, 1.0f * kToDeg, 1.0f * kToDeg, 2.0f * kToDeg, -1.0f * kToDeg, 0.25f * kToDeg, 3.0f,
          4.0f, 5.0f}},
        {"to_rad SIX",
         deg.to_rad(JointTemplate::SIX()),
         {90.0f * kToRad, 10.0f * kToRad, 20.0f * kToRad, -45.0f * kToRad, 1.0f * kToRad, 0.0f, 500.0f, 7.0f,
          8.0f}},
        // The linear track (J7) keeps its value.
        {"to_rad SIX_LINEAR_TRACK",
         deg.to_rad(JointTemplate::SIX_LINEAR_TRACK()),
         {90.0f * kToRad, 10.0f * kToRad, 20.0f * kToRad, -45.0f * kToRad, 1.0f * kToRad, 0.0f, 500.0f, 7.0f,
          8.0f}},
        {"to_deg two joints",
         rad.to_deg(two),
         {0.5f * kToDeg, 1.0f * kToDeg, 1.0f, 2.0f, -1.0f, 0.25f, 3.0f, 4.0f, 5.0f}},
        {"to_deg no joints", rad.to_deg(JointTemplate{}), rad.as_array()},
        // A template longer than nine joints scales all nine.
        {"to_deg twelve joints",
         rad.to_deg(long_one),
         {0.5f * kToDeg, 1.0f * kToDeg, 1.0f * kToDeg, 2.0f * kToDeg, -1.0f * kToDeg, 0.25f * kToDeg,
          3.0f * kToDeg, 4.0f * kToDeg, 5.0f * kToDeg}},
    };
    // SCOPED_TRACE adds the case label to every failure raised inside expect_same_bits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same_bits(c.got, c.want);
    }
}

// new9 turns nine values given in any JointFormat into the stored FANUC-degree form. The Abs
// formats rebase J3 onto J2: 30 - 10 gives 20. That happens even under an empty template, so the
// rebase does not depend on the template. FanucRad scales only rotary joints: pi/2 becomes 90
// while the track value 500 stays. AbsRad subtracts first and scales after: (1.5 - 1.0) * kToDeg.
TEST(JointAnglesRecord, New9StoresFanucDegrees) {
    const std::array<float, 9> given = {0.0f, 10.0f, 30.0f, 1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 0.0f};
    constexpr float kToDeg = 57.29578f;
    // pi/2 is rounded to float before conversion. The case expects that float times the degree
    // factor to land exactly on 90.0f.
    const float half_pi = static_cast<float>(std::numbers::pi / 2);
    const struct Case {
        const char* what;
        JointFormat format;
        const JointTemplate& tpl;
        std::array<float, 9> values;
        std::array<float, 9> want;
    } cases[] = {
        {"FanucDeg unchanged", JointFormat::FanucDeg, JointTemplate::SIX(), given, given},
        {"AbsDeg rebases J3",
         JointFormat::AbsDeg,
         JointTemplate::SIX(),
         given,
         {0.0f, 10.0f, 20.0f, 1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 0.0f}},
        {"AbsDeg rebases J3 under any template",
         JointFormat::AbsDeg,
         JointTemplate{},
         given,
         {0.0f, 10.0f, 20.0f, 1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 0.0f}},
        {"FanucRad scales rotary joints",
         JointFormat::FanucRad,
         JointTemplate::SIX_LINEAR_TRACK(),
         {half_pi, 0, 0, 0, 0, 0, 500.0f, 1.0f, 0},
         {90.0f, 0, 0, 0, 0, 0, 500.0f, 1.0f, 0}},
        {"AbsRad rebases in radians, then scales",
         JointFormat::AbsRad,
         JointTemplate::SIX(),
         {0, 1.0f, 1.5f, 0, 0, 0, 0, 0, 0},
         {0, 1.0f * kToDeg, 0.5f * kToDeg, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same_bits(JointAngles::new9(c.format, c.tpl, c.values), c.want);
    }
}

// Every member's JSON form, as the owners write it in both renderings.
template <class E>
void expect_enum_texts(const char* key, std::initializer_list<std::pair<E, const char*>> cases) {
    // Each member is pushed as the only key of an object. Both writers are then checked. The
    // compact form has no spaces, as in {"SpeedType":"mmSec"}. The pretty form puts the key on its
    // own line with a two-space indent and ": ".
    for (const auto& [member, text] : cases) {
        const json::Value obj = json::Value::object().push(key, Codec<E>::write(member));
        EXPECT_EQ(json::write_compact(obj), "{\"" + std::string(key) + "\":" + text + "}");
        EXPECT_EQ(json::write_pretty(obj), "{\n  \"" + std::string(key) + "\": " + text + "\n}");
    }
}

// Several wire texts differ from the enumerator names: TimeSec is written "Time", MilliSeconds
// "mSec" and MMSec "mmSec". The keys also carry the owners' letter case, such as "LCBType" for
// LcbType and "portValue" for OnOff.
TEST(MemberEnums, JsonForms) {
    expect_enum_texts<SpeedType>("SpeedType", {{SpeedType::MMSec, "\"mmSec\""},
                                               {SpeedType::InchMin, "\"InchMin\""},
                                               {SpeedType::TimeSec, "\"Time\""},
                                               {SpeedType::MilliSeconds, "\"mSec\""}});
    expect_enum_texts<TermType>(
        "TermType", {{TermType::FINE, "\"FINE\""}, {TermType::CNT, "\"CNT\""}, {TermType::CR, "\"CR\""}});
    expect_enum_texts<LcbType>("LCBType",
                               {{LcbType::TB, "\"TB\""}, {LcbType::DB, "\"DB\""}, {LcbType::TA, "\"TA\""}});
    // The one enumeration written as a JSON number, in both renderings.
    expect_enum_texts<PortType>("PortType", {{PortType::DOUT, "1"}, {PortType::ROUT, "2"}});
    expect_enum_texts<OnOff>("portValue", {{OnOff::ON, "\"ON\""}, {OnOff::OFF, "\"OFF\""}});
    expect_enum_texts<PalletizingMode>("PLTZMODE", {{PalletizingMode::ZERODN, "\"ZERODN\""},
                                                    {PalletizingMode::ZEROUP, "\"ZEROUP\""},
                                                    {PalletizingMode::PSPIDN, "\"PSPIDN\""},
                                                    {PalletizingMode::PSPIUP, "\"PSPIUP\""},
                                                    {PalletizingMode::MSPIDN, "\"MSPIDN\""},
                                                    {PalletizingMode::MSPIUP, "\"MSPIUP\""}});
    expect_enum_texts<ApplicationType>("Application", {{ApplicationType::Handling, "\"Handling\""},
                                                       {ApplicationType::Arc, "\"Arc\""},
                                                       {ApplicationType::Spot, "\"Spot\""},
                                                       {ApplicationType::Dispense, "\"Dispense\""}});
}

// Pins the numeric enumerator values. For PortType and SpeedType it also checks that each entry of
// the fields::Enum members table carries the same code as its enumerator. PortType's numeric JSON
// form, 1 and 2, relies on this.
TEST(MemberEnums, CodesAreTheStoredBytes) {
    EXPECT_EQ(static_cast<int>(PortType::DOUT), 1);
    EXPECT_EQ(static_cast<int>(PortType::ROUT), 2);
    EXPECT_EQ(static_cast<int>(SpeedType::MilliSeconds), 3);
    EXPECT_EQ(static_cast<int>(OnOff::OFF), 1);
    EXPECT_EQ(static_cast<int>(PalletizingMode::MSPIUP), 5);
    for (const auto& m : fields::Enum<PortType>::members) EXPECT_EQ(m.code, static_cast<int>(m.value));
    for (const auto& m : fields::Enum<SpeedType>::members) EXPECT_EQ(m.code, static_cast<int>(m.value));
}

// An owner's object holding the pose record nested under its key.
json::Value owner_object(const Position& pos) {
    // Members come out in push order, so "Instruction" is written before the nested "Position"
    // object.
    return json::Value::object()
        .push("Instruction", "FRC_LinearMotion")
        .push("Position", Codec<Position>::write(pos));
}

// A pose record is written with upper-case keys in a fixed order, X to R and then Ext1 to Ext3.
// Members left at their defaults are written as 0.0. On the wire, 0.1f is written with the digits
// of its exact double value. The pretty form gives the shortest float digits, "0.1". NaN and
// negative infinity become null in both forms, and whole values keep ".0".
TEST(PoseRecords, PositionInBothRenderings) {
    const struct {
        float x;
        const char* wire;
        const char* pretty;
    } cases[] = {
        {0.1f, "0.10000000149011612", "0.1"},
        {90.0f, "90.0", "90.0"},
        {kNan, "null", "null"},
        {-std::numeric_limits<float>::infinity(), "null", "null"},
    };
    for (const auto& c : cases) {
        Position pos;
        pos.x = c.x;
        // A non-default last member checks that Ext3 is reached and keeps its sign.
        pos.ext3 = -0.25f;
        const json::Value obj = owner_object(pos);
        EXPECT_EQ(json::write_compact(obj),
                  std::string(R"({"Instruction":"FRC_LinearMotion","Position":{"X":)") + c.wire +
                      R"(,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,)"
                      R"("Ext3":-0.25}})");
        EXPECT_EQ(json::write_pretty(obj),
                  std::string("{\n  \"Instruction\": \"FRC_LinearMotion\",\n"
                              "  \"Position\": {\n    \"X\": ") +
                      c.pretty +
                      ",\n    \"Y\": 0.0,\n    \"Z\": 0.0,\n    \"W\": 0.0,\n    \"P\": 0.0,\n"
                      "    \"R\": 0.0,\n    \"Ext1\": 0.0,\n    \"Ext2\": 0.0,\n"
                      "    \"Ext3\": -0.25\n  }\n}");
    }
}

// Configuration writes its nine integers under these keys in constructor order; -128 and 127 come
// out unchanged. FrameData uses lower-case keys, unlike Position, and writes 0.1f as
// 0.10000000149011612 in compact form and 0.1 in pretty form.
TEST(PoseRecords, ConfigurationAndFrameKeysInTableOrder) {
    const Configuration config{1, 2, -1, 1, 0, -128, 127, 0, 3};
    EXPECT_EQ(
        json::write_compact(Codec<Configuration>::write(config)),
        R"({"UToolNumber":1,"UFrameNumber":2,"Front":-1,"Up":1,"Left":0,"Flip":-128,"Turn4":127,"Turn5":0,)"
        R"("Turn6":3})");
    const FrameData frame{0.1f, 1, 2, 3, 4, -5};
    EXPECT_EQ(json::write_compact(Codec<FrameData>::write(frame)),
              R"({"x":0.10000000149011612,"y":1.0,"z":2.0,"w":3.0,"p":4.0,"r":-5.0})");
    EXPECT_EQ(
        json::write_pretty(Codec<FrameData>::write(frame)),
        "{\n  \"x\": 0.1,\n  \"y\": 1.0,\n  \"z\": 2.0,\n  \"w\": 3.0,\n  \"p\": 4.0,\n  \"r\": -5.0\n}");
}

// write_fields adds the three optional register numbers flat into the owner's object instead of
// nesting them. Absent numbers are left out, while 0 is present and is written. The order is
// always Offset, Vision, ToolOffset. The constructor takes them in that same order, as
// {std::nullopt, std::nullopt, 3} producing only ToolOffsetPRNumber shows.
TEST(OffsetRegisterNumbersRecord, OnlyPresentNumbersAreWrittenInOrder) {
    const struct {
        OffsetRegisterNumbers orn;
        const char* members;  // after the owner's own members
    } cases[] = {
        {{}, ""},
        {{std::nullopt, std::nullopt, 3}, R"(,"ToolOffsetPRNumber":3)"},
        {{0, std::nullopt, std::nullopt}, R"(,"OffsetPRNumber":0)"},
        {{std::nullopt, 65535, std::nullopt}, R"(,"VisionPRNumber":65535)"},
        {{7, 0, 9}, R"(,"OffsetPRNumber":7,"VisionPRNumber":0,"ToolOffsetPRNumber":9)"},
    };
    for (const auto& c : cases) {
        json::Value obj = json::Value::object().push("Instruction", "FRC_LinearMotion");
        record_json::write_fields(c.orn, obj);
        EXPECT_EQ(json::write_compact(obj),
                  std::string(R"({"Instruction":"FRC_LinearMotion")") + c.members + "}");
    }
}

// The condition block is also written flat, after the owner's "Instruction". PortType comes out as
// the number 1. "portNumber" and "portValue" keep their lower-case first letter.
TEST(LocalConditionBlockRecord, FlatKeysWithTheirLetterCaseInBothRenderings) {
    const LocalConditionBlock lcb{LcbType::DB, 65535, PortType::DOUT, 0, OnOff::OFF};
    json::Value obj = json::Value::object().push("Instruction", "FRC_JointMotion");
    record_json::write_fields(lcb, obj);
    EXPECT_EQ(
        json::write_compact(obj),
        R"({"Instruction":"FRC_JointMotion","LCBType":"DB","LCBValue":65535,"PortType":1,"portNumber":0,)"
        R"("portValue":"OFF"})");
    EXPECT_EQ(json::write_pretty(obj),
              "{\n  \"Instruction\": \"FRC_JointMotion\",\n  \"LCBType\": \"DB\",\n  \"LCBValue\": 65535,\n"
              "  \"PortType\": 1,\n  \"portNumber\": 0,\n  \"portValue\": \"OFF\"\n}");
}

}  // namespace
