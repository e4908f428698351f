// The 16 RMI instruction requests and their replies: plain records described by field tables,
// the Instruction and InstructionResponse unions, their JSON objects and the strict reply reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "common/fields.hpp"
#include "common/json.hpp"
#include "rmi/proto/member_structs.hpp"

namespace kelvane::rmi {

// Every request holds the number the driver gives its own copy when sending it; 0 while it has
// none. It is written under "SequenceID" by the union, so it is no field of the tables (and no
// Python attribute).

// ---- program and frame instructions ----

struct FrcWaitDIN {
    uint32_t sequence_id = 0;
    // 32 bits here, although the digital-input commands carry 16-bit port numbers.
    uint32_t port_number = 0;
    OnOff port_value = OnOff::ON;
};
struct FrcSetUFrame {
    uint32_t sequence_id = 0;
    uint8_t frame_number = 0;
};
struct FrcSetUTool {
    uint32_t sequence_id = 0;
    uint8_t tool_number = 0;
};
struct FrcWaitTime {
    uint32_t sequence_id = 0;
    float time = 0;
};
struct FrcSetPayLoad {
    uint32_t sequence_id = 0;
    uint8_t schedule_number = 0;
};
struct FrcCall {
    uint32_t sequence_id = 0;
    std::string program_name;
};

// ---- motion instructions ----
// Each is made of the member groups below, one group per part of the wire object; the field
// tables put the groups' members in wire order. Optional members are written only when set,
// on-flags ("NoBlend" and, where they are bools, "WristJoint" and "MROT") only as "ON". The
// offset register numbers and the optional OnOff forms of "WristJoint" and "MROT" have no
// Python attribute, so they stay unset in every request made from Python, but they are written
// in their place when set.

struct CartesianTarget {
    Configuration configuration;
    Position position;
};

// The circular motions' intermediate point, right after the target.
struct ViaTarget {
    Configuration via_configuration;
    Position via_position;
};

struct JointTarget {
    JointAngles joint_angles;
};

// From the speed to the offset register numbers: what every motion carries after its target.
template <class Speed>
struct MotionMembers {
    SpeedType speed_type = SpeedType::MMSec;
    Speed speed = 0;
    TermType term_type = TermType::FINE;
    uint8_t term_value = 0;
    std::optional<uint8_t> accel_override;
    std::optional<LocalConditionBlock> lcb;
    OffsetRegisterNumbers offset_registers;
};

// The absolute linear motions' options.
struct AbsoluteLinearOptions {
    std::optional<OnOff> coord;
    std::optional<int32_t> alim;
    std::optional<uint16_t> alim_reg;
    bool no_blend = false;
    std::optional<OnOff> wrist_joint;
    std::optional<OnOff> mrot;
};

// The relative linear motions' options, which come before their on-flags.
struct Limits {
    std::optional<int32_t> alim;
    std::optional<uint16_t> alim_reg;
};

// The relative linear and the circular motions' options.
struct MotionFlags {
    bool no_blend = false;
    bool wrist_joint = false;
    bool mrot = false;
};

// The joint-interpolated motions' options.
struct JointPathOptions {
    bool no_blend = false;
    std::optional<OnOff> mrot;
};

struct FrcLinearMotion : CartesianTarget, MotionMembers<uint32_t>, AbsoluteLinearOptions {
    uint32_t sequence_id = 0;
};

struct FrcLinearRelative : CartesianTarget, MotionMembers<uint32_t>, Limits, MotionFlags {
    uint32_t sequence_id = 0;
};

// FrcJointMotion and FrcJointRelative: a Cartesian target reached on a joint-interpolated path.
// The two differ only in their kind (the Instruction variant index); so do the pairs below.
template <std::size_t Kind>
struct JointPathInstruction : CartesianTarget, MotionMembers<uint32_t>, JointPathOptions {
    uint32_t sequence_id = 0;
};

// FrcCircularMotion and FrcCircularRelative.
template <std::size_t Kind>
struct CircularInstruction : CartesianTarget, ViaTarget, MotionMembers<uint32_t>, MotionFlags {
    uint32_t sequence_id = 0;
};

// The only motion with a 16-bit speed.
struct FrcLinearRelativeJRep : JointTarget, MotionMembers<uint16_t>, Limits, MotionFlags {
    uint32_t sequence_id = 0;
};

// FrcJointMotionJRep and FrcJointRelativeJRep.
template <std::size_t Kind>
struct JointPathJRepInstruction : JointTarget, MotionMembers<uint32_t>, JointPathOptions {
    uint32_t sequence_id = 0;
};

struct FrcLinearMotionJRep : JointTarget, MotionMembers<uint32_t>, AbsoluteLinearOptions {
    uint32_t sequence_id = 0;
};

using FrcJointMotion = JointPathInstruction<9>;
using FrcJointRelative = JointPathInstruction<10>;
using FrcCircularMotion = CircularInstruction<11>;
using FrcCircularRelative = CircularInstruction<12>;
using FrcJointMotionJRep = JointPathJRepInstruction<13>;
using FrcJointRelativeJRep = JointPathJRepInstruction<14>;

// ---- replies: all sixteen carry the same two numbers ----

template <std::size_t Kind>
struct InstructionReply {
    uint32_t error_id = 0;
    uint32_t sequence_id = 0;
};

using FrcWaitDINResponse = InstructionReply<0>;
using FrcSetUFrameResponse = InstructionReply<1>;
using FrcSetUToolResponse = InstructionReply<2>;
using FrcWaitTimeResponse = InstructionReply<3>;
using FrcSetPayLoadResponse = InstructionReply<4>;
using FrcCallResponse = InstructionReply<5>;
using FrcLinearMotionResponse = InstructionReply<6>;
using FrcLinearRelativeResponse = InstructionReply<7>;
using FrcLinearRelativeJRepResponse = InstructionReply<8>;
using FrcJointMotionResponse = InstructionReply<9>;
using FrcJointRelativeResponse = InstructionReply<10>;
using FrcCircularMotionResponse = InstructionReply<11>;
using FrcCircularRelativeResponse = InstructionReply<12>;
using FrcJointMotionJRepResponse = InstructionReply<13>;
using FrcJointRelativeJRepResponse = InstructionReply<14>;
using FrcLinearMotionJRepResponse = InstructionReply<15>;

// ---- unions ----

inline constexpr std::size_t kInstructionKinds = 16;

// Indexed by kind: the request class names and the packet names, which the reply repeats.
inline constexpr std::array<std::string_view, kInstructionKinds> kInstructionClassNames = {
    "FrcWaitDIN",          "FrcSetUFrame",       "FrcSetUTool",
    "FrcWaitTime",         "FrcSetPayLoad",      "FrcCall",
    "FrcLinearMotion",     "FrcLinearRelative",  "FrcLinearRelativeJRep",
    "FrcJointMotion",      "FrcJointRelative",   "FrcCircularMotion",
    "FrcCircularRelative", "FrcJointMotionJRep", "FrcJointRelativeJRep",
    "FrcLinearMotionJRep"};
inline constexpr std::array<std::string_view, kInstructionKinds> kInstructionReplyClassNames = {
    "FrcWaitDINResponse",          "FrcSetUFrameResponse",       "FrcSetUToolResponse",
    "FrcWaitTimeResponse",         "FrcSetPayLoadResponse",      "FrcCallResponse",
    "FrcLinearMotionResponse",     "FrcLinearRelativeResponse",  "FrcLinearRelativeJRepResponse",
    "FrcJointMotionResponse",      "FrcJointRelativeResponse",   "FrcCircularMotionResponse",
    "FrcCircularRelativeResponse", "FrcJointMotionJRepResponse", "FrcJointRelativeJRepResponse",
    "FrcLinearMotionJRepResponse"};
inline constexpr std::array<std::string_view, kInstructionKinds> kInstructionPacketNames = {
    "FRC_WaitDIN",          "FRC_SetUFrame",       "FRC_SetUTool",
    "FRC_WaitTime",         "FRC_SetPayLoad",      "FRC_Call",
    "FRC_LinearMotion",     "FRC_LinearRelative",  "FRC_LinearRelativeJRep",
    "FRC_JointMotion",      "FRC_JointRelative",   "FRC_CircularMotion",
    "FRC_CircularRelative", "FRC_JointMotionJRep", "FRC_JointRelativeJRep",
    "FRC_LinearMotionJRep"};

struct Instruction {
    std::variant<FrcWaitDIN, FrcSetUFrame, FrcSetUTool, FrcWaitTime, FrcSetPayLoad, FrcCall, FrcLinearMotion,
                 FrcLinearRelative, FrcLinearRelativeJRep, FrcJointMotion, FrcJointRelative,
                 FrcCircularMotion, FrcCircularRelative, FrcJointMotionJRep, FrcJointRelativeJRep,
                 FrcLinearMotionJRep>
        v;

    // "FRC_LinearMotion" and the like: the value under "Instruction", shared with the reply.
    std::string_view packet_name() const;
    // The held request's number; 0 while it has none.
    uint32_t sequence_id() const;
    // The send path numbers its own copy of every instruction it sends.
    void set_sequence_id(uint32_t id);
    // Appends "Instruction" with the packet name, "SequenceID" (null while unnumbered), then the
    // record's fields in table order: absent optionals left out, on-flags as "ON" only when set,
    // the condition block and the offset register numbers flat in the object.
    void write_members(json::Value& obj) const;
    // The request's own object: the wire value, and through json::write_pretty its text.
    json::Value to_json() const;
};

struct InstructionResponse {
    std::variant<FrcWaitDINResponse, FrcSetUFrameResponse, FrcSetUToolResponse, FrcWaitTimeResponse,
                 FrcSetPayLoadResponse, FrcCallResponse, FrcLinearMotionResponse, FrcLinearRelativeResponse,
                 FrcLinearRelativeJRepResponse, FrcJointMotionResponse, FrcJointRelativeResponse,
                 FrcCircularMotionResponse, FrcCircularRelativeResponse, FrcJointMotionJRepResponse,
                 FrcJointRelativeJRepResponse, FrcLinearMotionJRepResponse>
        v;

    std::string_view packet_name() const;
    uint32_t error_id() const;
    uint32_t sequence_id() const;
    // Appends "Instruction" with the packet name, "ErrorID" and "SequenceID".
    void write_members(json::Value& obj) const;
    json::Value to_json() const;

    // Reads one reply: an object holding "Instruction" exactly once (a packet name or a kind
    // index), "ErrorID" and "SequenceID" exactly once each as unsigned 32-bit integers, any other
    // member skipped, members in any order; or the array [kind, error, sequence].
    static std::expected<InstructionResponse, json::Error> from_json(const json::Value& v);
};

// ---- request kinds, counterparts and registration order ----

namespace detail {

template <class T, class V>
struct variant_index;
template <class T, class... A>
struct variant_index<T, std::variant<A...>> {
    static constexpr std::size_t value = [] {
        constexpr bool hits[] = {std::is_same_v<T, A>...};
        for (std::size_t i = 0; i < sizeof...(A); ++i)
            if (hits[i]) return i;
        return sizeof...(A);
    }();
};

}  // namespace detail

// The variant index of a request or reply record; kInstructionKinds for any other type.
template <class T>
inline constexpr std::size_t instruction_kind = [] {
    constexpr std::size_t request = detail::variant_index<T, decltype(Instruction::v)>::value;
    return request != kInstructionKinds ? request
                                        : detail::variant_index<T, decltype(InstructionResponse::v)>::value;
}();

template <class T>
concept InstructionRequest = detail::variant_index<T, decltype(Instruction::v)>::value < kInstructionKinds;
template <class T>
concept InstructionReplyRecord =
    detail::variant_index<T, decltype(InstructionResponse::v)>::value < kInstructionKinds;
template <class T>
concept InstructionRecord = InstructionRequest<T> || InstructionReplyRecord<T>;

// The requests in descending byte order of their names: the order in which the rmi module
// publishes each request class followed by its reply class.
using InstructionsByName =
    std::tuple<FrcWaitTime, FrcWaitDIN, FrcSetUTool, FrcSetUFrame, FrcSetPayLoad, FrcLinearRelativeJRep,
               FrcLinearRelative, FrcLinearMotionJRep, FrcLinearMotion, FrcJointRelativeJRep,
               FrcJointRelative, FrcJointMotionJRep, FrcJointMotion, FrcCircularRelative, FrcCircularMotion,
               FrcCall>;

}  // namespace kelvane::rmi

// ---- field tables: the one description of each record ----

namespace kelvane::fields {

// Name, packet name and counterpart of every instruction record follow from its kind.
template <class R>
struct InstructionTable {
    static constexpr std::size_t kind = rmi::instruction_kind<R>;
    static constexpr bool request = rmi::InstructionRequest<R>;
    static constexpr std::string_view name =
        request ? rmi::kInstructionClassNames[kind] : rmi::kInstructionReplyClassNames[kind];
    static constexpr std::string_view packet = rmi::kInstructionPacketNames[kind];
    using counterpart = std::conditional_t<request, rmi::InstructionReply<kind>,
                                           std::variant_alternative_t<kind, decltype(rmi::Instruction::v)>>;
};

namespace instruction_fields {

template <class R>
constexpr auto cartesian_target() {
    return std::make_tuple(field("configuration", "Configuration", &R::configuration),
                           field("position", "Position", &R::position));
}

template <class R>
constexpr auto via_target() {
    return std::make_tuple(field("via_configuration", "ViaConfiguration", &R::via_configuration),
                           field("via_position", "ViaPosition", &R::via_position));
}

template <class R>
constexpr auto joint_target() {
    return std::make_tuple(field("joint_angles", "JointAngle", &R::joint_angles));
}

// From the speed to the offset register numbers: what every motion instruction carries after
// its target.
template <class R>
constexpr auto motion() {
    return std::make_tuple(
        field("speed_type", "SpeedType", &R::speed_type), field("speed", "Speed", &R::speed),
        field("term_type", "TermType", &R::term_type), field("term_value", "TermValue", &R::term_value),
        field("accel_override", "ACC", &R::accel_override), field("lcb", "LCB", &R::lcb, kFlatten),
        field("offset_registers", "PR", &R::offset_registers, kFlatten | kNoAttr));
}

template <class R>
constexpr auto limits() {
    return std::make_tuple(field("alim", "ALIM", &R::alim), field("alim_reg", "ALIMREG", &R::alim_reg));
}

// Absolute linear motions: "Coord", the limits, then "WristJoint" and "MROT" as OnOff values
// that Python does not reach.
template <class R>
constexpr auto absolute_linear_options() {
    return std::tuple_cat(std::make_tuple(field("coord", "Coord", &R::coord)), limits<R>(),
                          std::make_tuple(field("no_blend", "NoBlend", &R::no_blend, kOnFlag),
                                          field("wrist_joint", "WristJoint", &R::wrist_joint, kNoAttr),
                                          field("mrot", "MROT", &R::mrot, kNoAttr)));
}

// Circular and relative linear motions: three on-flags.
template <class R>
constexpr auto flags() {
    return std::make_tuple(field("no_blend", "NoBlend", &R::no_blend, kOnFlag),
                           field("wrist_joint", "WristJoint", &R::wrist_joint, kOnFlag),
                           field("mrot", "MROT", &R::mrot, kOnFlag));
}

// Joint-interpolated motions: "NoBlend", then "MROT" as an OnOff value Python does not reach.
template <class R>
constexpr auto joint_path_options() {
    return std::make_tuple(field("no_blend", "NoBlend", &R::no_blend, kOnFlag),
                           field("mrot", "MROT", &R::mrot, kNoAttr));
}

}  // namespace instruction_fields

template <>
struct Record<rmi::FrcWaitDIN> : InstructionTable<rmi::FrcWaitDIN> {
    static constexpr auto fields =
        std::make_tuple(field("port_number", "PortNumber", &rmi::FrcWaitDIN::port_number),
                        field("port_value", "PortValue", &rmi::FrcWaitDIN::port_value));
};

template <>
struct Record<rmi::FrcSetUFrame> : InstructionTable<rmi::FrcSetUFrame> {
    static constexpr auto fields =
        std::make_tuple(field("frame_number", "FrameNumber", &rmi::FrcSetUFrame::frame_number));
};

template <>
struct Record<rmi::FrcSetUTool> : InstructionTable<rmi::FrcSetUTool> {
    static constexpr auto fields =
        std::make_tuple(field("tool_number", "ToolNumber", &rmi::FrcSetUTool::tool_number));
};

template <>
struct Record<rmi::FrcWaitTime> : InstructionTable<rmi::FrcWaitTime> {
    static constexpr auto fields = std::make_tuple(field("time", "Time", &rmi::FrcWaitTime::time));
};

template <>
struct Record<rmi::FrcSetPayLoad> : InstructionTable<rmi::FrcSetPayLoad> {
    static constexpr auto fields =
        std::make_tuple(field("schedule_number", "ScheduleNumber", &rmi::FrcSetPayLoad::schedule_number));
};

template <>
struct Record<rmi::FrcCall> : InstructionTable<rmi::FrcCall> {
    static constexpr auto fields =
        std::make_tuple(field("program_name", "ProgramName", &rmi::FrcCall::program_name));
};

template <>
struct Record<rmi::FrcLinearMotion> : InstructionTable<rmi::FrcLinearMotion> {
    using R = rmi::FrcLinearMotion;
    static constexpr auto fields =
        std::tuple_cat(instruction_fields::cartesian_target<R>(), instruction_fields::motion<R>(),
                       instruction_fields::absolute_linear_options<R>());
};

template <>
struct Record<rmi::FrcLinearRelative> : InstructionTable<rmi::FrcLinearRelative> {
    using R = rmi::FrcLinearRelative;
    static constexpr auto fields =
        std::tuple_cat(instruction_fields::cartesian_target<R>(), instruction_fields::motion<R>(),
                       instruction_fields::limits<R>(), instruction_fields::flags<R>());
};

template <std::size_t Kind>
struct Record<rmi::JointPathInstruction<Kind>> : InstructionTable<rmi::JointPathInstruction<Kind>> {
    using R = rmi::JointPathInstruction<Kind>;
    static constexpr auto fields =
        std::tuple_cat(instruction_fields::cartesian_target<R>(), instruction_fields::motion<R>(),
                       instruction_fields::joint_path_options<R>());
};

template <std::size_t Kind>
struct Record<rmi::CircularInstruction<Kind>> : InstructionTable<rmi::CircularInstruction<Kind>> {
    using R = rmi::CircularInstruction<Kind>;
    static constexpr auto fields =
        std::tuple_cat(instruction_fields::cartesian_target<R>(), instruction_fields::via_target<R>(),
                       instruction_fields::motion<R>(), instruction_fields::flags<R>());
};

template <>
struct Record<rmi::FrcLinearRelativeJRep> : InstructionTable<rmi::FrcLinearRelativeJRep> {
    using R = rmi::FrcLinearRelativeJRep;
    static constexpr auto fields =
        std::tuple_cat(instruction_fields::joint_target<R>(), instruction_fields::motion<R>(),
                       instruction_fields::limits<R>(), instruction_fields::flags<R>());
};

template <std::size_t Kind>
struct Record<rmi::JointPathJRepInstruction<Kind>> : InstructionTable<rmi::JointPathJRepInstruction<Kind>> {
    using R = rmi::JointPathJRepInstruction<Kind>;
    static constexpr auto fields =
        std::tuple_cat(instruction_fields::joint_target<R>(), instruction_fields::motion<R>(),
                       instruction_fields::joint_path_options<R>());
};

template <>
struct Record<rmi::FrcLinearMotionJRep> : InstructionTable<rmi::FrcLinearMotionJRep> {
    using R = rmi::FrcLinearMotionJRep;
    static constexpr auto fields =
        std::tuple_cat(instruction_fields::joint_target<R>(), instruction_fields::motion<R>(),
                       instruction_fields::absolute_linear_options<R>());
};

template <std::size_t Kind>
struct Record<rmi::InstructionReply<Kind>> : InstructionTable<rmi::InstructionReply<Kind>> {
    using R = rmi::InstructionReply<Kind>;
    static constexpr auto fields = std::make_tuple(field("error_id", "ErrorID", &R::error_id),
                                                   field("sequence_id", "SequenceID", &R::sequence_id));
};

}  // namespace kelvane::fields
