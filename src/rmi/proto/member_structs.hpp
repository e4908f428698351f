// Member records and enumerations embedded in RMI commands and instructions, each
// described once by its field or enumeration table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/fields.hpp"
#include "common/joints.hpp"

namespace kelvane::rmi {

// Each enumerator's value equals the code given for it in its Enum table below, so a cast to
// uint8_t and the table's code agree; keep the two in step when adding a member.
enum class SpeedType : uint8_t { MMSec = 0, InchMin = 1, TimeSec = 2, MilliSeconds = 3 };
enum class TermType : uint8_t { FINE = 0, CNT = 1, CR = 2 };
enum class LcbType : uint8_t { TB = 0, DB = 1, TA = 2 };
// No enumerator has the value 0, which is why LocalConditionBlock names DOUT explicitly as its
// default instead of relying on zero.
enum class PortType : uint8_t { DOUT = 1, ROUT = 2 };
// ON is 0 and OFF is 1, so a zero-valued OnOff reads as ON.
enum class OnOff : uint8_t { ON = 0, OFF = 1 };
enum class PalletizingMode : uint8_t { ZERODN = 0, ZEROUP = 1, PSPIDN = 2, PSPIUP = 3, MSPIDN = 4, MSPIUP = 5 };
enum class ApplicationType : uint8_t { Handling = 0, Arc = 1, Spot = 2, Dispense = 3 };

// Nine pose values, all zero by default; the member order matches the field order of
// Record<Position> below.
struct Position {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, ext1 = 0, ext2 = 0, ext3 = 0;
};

// The tool and frame numbers are unsigned bytes, while the seven posture values are signed bytes,
// so they can hold negative values.
struct Configuration {
    uint8_t u_tool_number = 0;
    uint8_t u_frame_number = 0;
    int8_t front = 0, up = 0, left = 0, flip = 0, turn4 = 0, turn5 = 0, turn6 = 0;
};

struct FrameData {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0;
};

// Nine joint values, always in the controller's own format (FANUC degrees).
struct JointAngles {
    // The j1…j9 order is the one that as_array, from_array and Record<JointAngles> all use.
    float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;

    // as_array and from_array are exact inverses, so each conversion can run on a plain array and
    // be put back into a record unchanged in layout.
    std::array<float, 9> as_array() const { return {j1, j2, j3, j4, j5, j6, j7, j8, j9}; }
    static JointAngles from_array(const std::array<float, 9>& a) {
        return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
    }
    // Builds a record from values given in `format` under `tpl`, converting to FANUC degrees.
    static JointAngles new9(JointFormat format, const JointTemplate& tpl, const std::array<float, 9>& values);
    // to_deg reads this record as FANUC radians and returns FANUC degrees. to_rad does the
    // reverse. Both only call converted with the template passed on.
    JointAngles to_deg(const JointTemplate& tpl) const;
    JointAngles to_rad(const JointTemplate& tpl) const;
    // The record converted from `source` into `target` under `tpl`.
    JointAngles converted(JointFormat target, JointFormat source, const JointTemplate& tpl) const;
};

// Every field has a non-zero-free default: TB, 0, DOUT, 0, ON.
struct LocalConditionBlock {
    LcbType lcb_type = LcbType::TB;
    uint16_t lcb_value = 0;
    PortType port_type = PortType::DOUT;
    uint16_t port_number = 0;
    OnOff port_value = OnOff::ON;
};

// Each register number may be present or absent independently of the other two.
struct OffsetRegisterNumbers {
    std::optional<uint16_t> offset;
    std::optional<uint16_t> vision_offset;
    std::optional<uint16_t> tool_offset;
};

}  // namespace kelvane::rmi

namespace kelvane::fields {

using namespace kelvane::rmi;

// Pose records carry no Python attributes: Python only passes them on.
template <>
struct Record<Position> {
    static constexpr std::string_view name = "Position";
    // Each entry gives two names and a member pointer. Here both names are the same, and kNoAttr
    // is set on every field.
    static constexpr auto fields = std::make_tuple(
        field("X", "X", &Position::x, kNoAttr), field("Y", "Y", &Position::y, kNoAttr),
        field("Z", "Z", &Position::z, kNoAttr), field("W", "W", &Position::w, kNoAttr),
        field("P", "P", &Position::p, kNoAttr), field("R", "R", &Position::r, kNoAttr),
        field("Ext1", "Ext1", &Position::ext1, kNoAttr), field("Ext2", "Ext2", &Position::ext2, kNoAttr),
        field("Ext3", "Ext3", &Position::ext3, kNoAttr));
};

template <>
struct Record<Configuration> {
    static constexpr std::string_view name = "Configuration";
    // The table lists the fields in declaration order: tool number, frame number, then the seven
    // posture values.
    static constexpr auto fields = std::make_tuple(
        field("UToolNumber", "UToolNumber", &Configuration::u_tool_number, kNoAttr),
        field("UFrameNumber", "UFrameNumber", &Configuration::u_frame_number, kNoAttr),
        field("Front", "Front", &Configuration::front, kNoAttr), field("Up", "Up", &Configuration::up, kNoAttr),
        field("Left", "Left", &Configuration::left, kNoAttr), field("Flip", "Flip", &Configuration::flip, kNoAttr),
        field("Turn4", "Turn4", &Configuration::turn4, kNoAttr),
        field("Turn5", "Turn5", &Configuration::turn5, kNoAttr),
        field("Turn6", "Turn6", &Configuration::turn6, kNoAttr));
};

template <>
struct Record<FrameData> {
    static constexpr std::string_view name = "FrameData";
    // Unlike Position, both names here are lower case, and the table has no external-axis fields.
    static constexpr auto fields = std::make_tuple(
        field("x", "x", &FrameData::x, kNoAttr), field("y", "y", &FrameData::y, kNoAttr),
        field("z", "z", &FrameData::z, kNoAttr), field("w", "w", &FrameData::w, kNoAttr),
        field("p", "p", &FrameData::p, kNoAttr), field("r", "r", &FrameData::r, kNoAttr));
};

template <>
struct Record<JointAngles> {
    static constexpr std::string_view name = "JointAngles";
    // These entries carry no kNoAttr, unlike the pose tables. Their two names differ only in case,
    // for example "j1" and "J1".
    static constexpr auto fields = std::make_tuple(
        field("j1", "J1", &JointAngles::j1), field("j2", "J2", &JointAngles::j2),
        field("j3", "J3", &JointAngles::j3), field("j4", "J4", &JointAngles::j4),
        field("j5", "J5", &JointAngles::j5), field("j6", "J6", &JointAngles::j6),
        field("j7", "J7", &JointAngles::j7), field("j8", "J8", &JointAngles::j8),
        field("j9", "J9", &JointAngles::j9));
};

template <>
struct Record<LocalConditionBlock> {
    static constexpr std::string_view name = "LocalConditionBlock";
    // The second names are not cased alike ("LCBType" but "portNumber"), so keep each exactly as
    // written.
    static constexpr auto fields = std::make_tuple(
        field("lcb_type", "LCBType", &LocalConditionBlock::lcb_type),
        field("lcb_value", "LCBValue", &LocalConditionBlock::lcb_value),
        field("port_type", "PortType", &LocalConditionBlock::port_type),
        field("port_number", "portNumber", &LocalConditionBlock::port_number),
        field("port_value", "portValue", &LocalConditionBlock::port_value));
};

template <>
struct Record<OffsetRegisterNumbers> {
    static constexpr std::string_view name = "OffsetRegisterNumbers";
    // Each optional register maps to a differently named second key, for example offset to
    // "OffsetPRNumber".
    static constexpr auto fields = std::make_tuple(
        field("offset", "OffsetPRNumber", &OffsetRegisterNumbers::offset),
        field("vision_offset", "VisionPRNumber", &OffsetRegisterNumbers::vision_offset),
        field("tool_offset", "ToolOffsetPRNumber", &OffsetRegisterNumbers::tool_offset));
};

// Builds one EnumMember from the enumerator, its C++ name as a string (#M), a JSON text and a
// code. For example, KV_ENUM_MEMBER(SpeedType, MMSec, "mmSec", 0) gives {SpeedType::MMSec,
// "MMSec", "mmSec", 0}.
#define KV_ENUM_MEMBER(E, M, json, code) EnumMember<E>{E::M, #M, json, code}

template <>
struct Enum<SpeedType> {
    static constexpr std::string_view name = "SpeedType";
    // The JSON texts differ from the C++ names here: TimeSec is "Time" and MilliSeconds is "mSec".
    static constexpr std::array members = {
        KV_ENUM_MEMBER(SpeedType, MMSec, "mmSec", 0), KV_ENUM_MEMBER(SpeedType, InchMin, "InchMin", 1),
        KV_ENUM_MEMBER(SpeedType, TimeSec, "Time", 2), KV_ENUM_MEMBER(SpeedType, MilliSeconds, "mSec", 3)};
};

template <>
struct Enum<TermType> {
    static constexpr std::string_view name = "TermType";
    // The JSON texts are the same as the C++ names, and the codes follow declaration order 0–2.
    static constexpr std::array members = {KV_ENUM_MEMBER(TermType, FINE, "FINE", 0),
                                           KV_ENUM_MEMBER(TermType, CNT, "CNT", 1),
                                           KV_ENUM_MEMBER(TermType, CR, "CR", 2)};
};

template <>
struct Enum<LcbType> {
    static constexpr std::string_view name = "LcbType";
    // As with TermType, each name is used unchanged, with codes 0–2.
    static constexpr std::array members = {KV_ENUM_MEMBER(LcbType, TB, "TB", 0), KV_ENUM_MEMBER(LcbType, DB, "DB", 1),
                                           KV_ENUM_MEMBER(LcbType, TA, "TA", 2)};
};

// The one enumeration written as its code, a JSON integer.
template <>
struct Enum<PortType> {
    static constexpr std::string_view name = "PortType";
    // Because the code is what gets written, the JSON texts below are left empty. ROUT, for
    // example, goes out as 2.
    static constexpr bool json_integer = true;
    static constexpr std::array members = {KV_ENUM_MEMBER(PortType, DOUT, "", 1),
                                           KV_ENUM_MEMBER(PortType, ROUT, "", 2)};
};

template <>
struct Enum<OnOff> {
    static constexpr std::string_view name = "OnOff";
    // The codes repeat the enum's values: ON is 0 and OFF is 1.
    static constexpr std::array members = {KV_ENUM_MEMBER(OnOff, ON, "ON", 0), KV_ENUM_MEMBER(OnOff, OFF, "OFF", 1)};
};

template <>
struct Enum<PalletizingMode> {
    static constexpr std::string_view name = "PalletizingMode";
    // All six modes keep their C++ names as JSON text, with codes 0–5 in declaration order.
    static constexpr std::array members = {
        KV_ENUM_MEMBER(PalletizingMode, ZERODN, "ZERODN", 0), KV_ENUM_MEMBER(PalletizingMode, ZEROUP, "ZEROUP", 1),
        KV_ENUM_MEMBER(PalletizingMode, PSPIDN, "PSPIDN", 2), KV_ENUM_MEMBER(PalletizingMode, PSPIUP, "PSPIUP", 3),
        KV_ENUM_MEMBER(PalletizingMode, MSPIDN, "MSPIDN", 4), KV_ENUM_MEMBER(PalletizingMode, MSPIUP, "MSPIUP", 5)};
};

template <>
struct Enum<ApplicationType> {
    static constexpr std::string_view name = "ApplicationType";
    // The codes 0–3 match ApplicationType's declared values, and the names are used unchanged.
    static constexpr std::array members = {
        KV_ENUM_MEMBER(ApplicationType, Handling, "Handling", 0), KV_ENUM_MEMBER(ApplicationType, Arc, "Arc", 1),
        KV_ENUM_MEMBER(ApplicationType, Spot, "Spot", 2), KV_ENUM_MEMBER(ApplicationType, Dispense, "Dispense", 3)};
};

#undef KV_ENUM_MEMBER

}  // namespace kelvane::fields
