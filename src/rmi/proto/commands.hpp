// The 21 RMI command requests and their replies: plain records described by field tables,
// the Command and CommandResponse unions, their JSON objects and the strict reply reader.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/fields.hpp"
#include "common/json.hpp"
#include "rmi/proto/member_structs.hpp"

namespace kelvane::rmi {

// ---- requests ----

struct FrcInitialize {
    // Left out of the object when empty; when present it is 8 bits, so 0 to 255, while the reply's
    // GroupMask is 16 bits.
    std::optional<uint8_t> group_mask;
    std::optional<ApplicationType> application;
    std::optional<uint8_t> equipment;
    // The one on-flag among the command requests (kOnFlag in its table): "RTSA" is written as "ON"
    // only when this is true.
    bool rtsa = false;
    // Sent under the key "PLTZMODE", the wire key its field table gives; left out when empty.
    std::optional<PalletizingMode> palletizing_mode;
};
// FrcAbort, FrcPause, FrcContinue, FrcGetStatus, FrcReset and FrcReadTCPSpeed have no fields, so
// their objects carry only the family key and the packet name.
struct FrcAbort {};
struct FrcPause {};
struct FrcReadError {
    // Sent as "Count" when set; the reply carries a Count of its own, also optional.
    std::optional<uint8_t> count;
};
struct FrcContinue {};
struct FrcSetUFrameUTool {
    // Both numbers are always written, even at their default 0; only group may be left out.
    uint8_t u_frame_number = 0;
    uint8_t u_tool_number = 0;
    std::optional<uint8_t> group;
};
struct FrcReadPositionRegister {
    // Holds 0 to 65535 on the request side, while the reply's RegisterNumber is signed 16-bit and
    // reads only -32768 to 32767.
    uint16_t register_number = 0;
    std::optional<uint8_t> group;
};
struct FrcWritePositionRegister {
    uint16_t register_number = 0;
    // Sent under "Configuration", the wire key its field table gives, ahead of "Position".
    Configuration congifuration;
    Position position;
    std::optional<uint8_t> group;
};
struct FrcSetOverRide {
    // An 8-bit value, so the type alone limits it to 0 to 255; nothing in these records narrows it
    // further.
    uint8_t value = 0;
};
struct FrcGetStatus {};
struct FrcGetUFrameUTool {
    std::optional<uint8_t> group;
};
struct FrcWriteUToolData {
    // Signed 8-bit, -128 to 127, unlike the unsigned frame and tool numbers of FrcSetUFrameUTool.
    int8_t tool_number = 0;
    FrameData frame;
    std::optional<uint8_t> group;
};
struct FrcReadUFrameData {
    int8_t frame_number = 0;
    std::optional<uint8_t> group;
};
struct FrcWriteUFrameData {
    int8_t frame_number = 0;
    FrameData frame;
    std::optional<uint8_t> group;
};
struct FrcReadUToolData {
    int8_t frame_number = 0;
    std::optional<uint8_t> group;
};
struct FrcReset {};
struct FrcReadDIN {
    // A 16-bit port number, 0 to 65535; the reply echoes it in the same width.
    uint16_t port_number = 0;
};
struct FrcWriteDOUT {
    uint16_t port_number = 0;
    // Defaults to ON, so a default-built FrcWriteDOUT sends port 0 with OnOff::ON.
    OnOff port_value = OnOff::ON;
};
struct FrcReadCartesianPosition {
    std::optional<uint8_t> group;
};
struct FrcReadJointAngles {
    std::optional<uint8_t> group;
};
struct FrcReadTCPSpeed {};

// ---- replies ----

struct FrcInitializeResponse {
    // Read from "ErrorID"; CommandResponse::error_id returns it unchanged.
    uint32_t error_id = 0;
    // 16 bits here against 8 in the request, so a reply may report a mask up to 65535 while the
    // request can send at most 255.
    std::optional<uint16_t> group_mask;
};
struct FrcAbortResponse {
    uint32_t error_id = 0;
};
struct FrcPauseResponse {
    uint32_t error_id = 0;
};
struct FrcContinueResponse {
    uint32_t error_id = 0;
};
// The controller's error numbers start at 2556929, so "ErrorID" is held in 32 bits here
// too: a 16-bit field would make every real error reply unreadable.
struct FrcReadErrorResponse {
    // Holds the reply's "ErrorID" under another member name, which is why
    // CommandResponse::error_id treats this record apart and reports 0 for it.
    uint32_t error = 0;
    std::optional<uint8_t> count;
    // Not optional, unlike ErrorData2 to ErrorData5 after it, which may each be absent.
    std::string error_data;
    std::optional<std::string> error_data2;
    std::optional<std::string> error_data3;
    std::optional<std::string> error_data4;
    std::optional<std::string> error_data5;
};
struct FrcSetUFrameUToolResponse {
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};
struct FrcGetUFrameUToolResponse {
    // Unsigned 8-bit, the same width as the request that sets these numbers.
    uint8_t u_frame_number = 0;
    uint8_t u_tool_number = 0;
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};
struct FrcGetStatusResponse {
    uint32_t error_id = 0;
    // Every status value is signed 8-bit; the reader refuses a reply carrying anything outside
    // -128 to 127 in any of them.
    int8_t servo_ready = 0;
    int8_t tp_mode = 0;
    int8_t rmi_motion_status = 0;
    int8_t program_status = 0;
    int8_t single_step_mode = 0;
    int8_t number_utool = 0;
    int8_t number_uframe = 0;
};
struct FrcReadUFrameDataResponse {
    uint32_t error_id = 0;
    int8_t u_frame_number = 0;
    FrameData frame;
    std::optional<uint8_t> group;
};
struct FrcWriteUFrameDataResponse {
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};
struct FrcReadUToolDataResponse {
    uint32_t error_id = 0;
    // Unsigned here, while the request that asks for the tool holds its number as int8_t.
    uint8_t utool_number = 0;
    FrameData frame;
    std::optional<uint8_t> group;
};
struct FrcWriteUToolDataResponse {
    uint32_t error_id = 0;
    std::optional<uint8_t> group;
};
struct FrcReadDINResponse {
    uint32_t error_id = 0;
    uint16_t port_number = 0;
    uint8_t port_value = 0;
};
struct FrcReadCartesianPositionResponse {
    uint32_t error_id = 0;
    // Unsigned 32-bit: a negative TimeTag, or one above 4294967295, is refused by the reader as
    // out of range.
    uint32_t time_tag = 0;
    // Read under "Configuration" and "Position", the keys FrcWritePositionRegister also sends.
    Configuration config;
    Position pos;
    std::optional<uint8_t> group;
};
struct FrcWriteDOUTResponse {
    uint32_t error_id = 0;
};
struct FrcReadJointAnglesResponse {
    uint32_t error_id = 0;
    uint32_t time_tag = 0;
    JointAngles joint_angles;
    std::optional<uint8_t> group;
};
// 32-bit for the same reason as FrcReadErrorResponse: a rejected override must reach the
// caller as the controller's error.
struct FrcSetOverRideResponse {
    uint32_t error_id = 0;
};
struct FrcReadPositionRegisterResponse {
    uint32_t error_id = 0;
    // So -32768 to 32767: a reply echoing register 40000, which a request can name, is refused as
    // out of range.
    int16_t register_number = 0;
    Configuration config;
    Position position;
    std::optional<uint8_t> group;
};
struct FrcWritePositionRegisterResponse {
    uint32_t error_id = 0;
};
struct FrcResetResponse {
    uint32_t error_id = 0;
};
struct FrcReadTCPSpeedResponse {
    uint32_t error_id = 0;
    uint32_t time_tag = 0;
    // The only floating-point member declared directly in these command records.
    float speed = 0;
};

// ---- unions ----

struct Command {
    // Its order differs from CommandResponse::v: FrcReadError comes before FrcContinue here and
    // after it there, so an index into one union does not name the same kind in the other;
    // counterpart_t pairs records instead.
    std::variant<FrcInitialize, FrcAbort, FrcPause, FrcReadError, FrcContinue, FrcSetUFrameUTool,
                 FrcReadPositionRegister, FrcWritePositionRegister, FrcSetOverRide, FrcGetStatus,
                 FrcGetUFrameUTool, FrcWriteUToolData, FrcReadUFrameData, FrcWriteUFrameData,
                 FrcReadUToolData, FrcReset, FrcReadDIN, FrcWriteDOUT, FrcReadCartesianPosition,
                 FrcReadJointAngles, FrcReadTCPSpeed>
        v;

    // "FRC_ReadDIN" and the like: the value under "Command", shared with the reply.
    std::string_view packet_name() const;
    // Appends "Command" with the packet name, then the record's fields in table order,
    // absent optionals left out, the on-flag as "ON" only when set.
    void write_members(json::Value& obj) const;
    // The request's own object: the wire value, and through json::write_pretty its text.
    json::Value to_json() const;
};

struct CommandResponse {
    // A numeric tag on a reply is an index into this list, and kReplyPacketNames follows the same
    // order; reordering it changes which kind a given index reads.
    std::variant<FrcInitializeResponse, FrcAbortResponse, FrcPauseResponse, FrcContinueResponse,
                 FrcReadErrorResponse, FrcSetUFrameUToolResponse, FrcGetUFrameUToolResponse,
                 FrcGetStatusResponse, FrcReadUFrameDataResponse, FrcWriteUFrameDataResponse,
                 FrcReadUToolDataResponse, FrcWriteUToolDataResponse, FrcReadDINResponse,
                 FrcReadCartesianPositionResponse, FrcWriteDOUTResponse, FrcReadJointAnglesResponse,
                 FrcSetOverRideResponse, FrcReadPositionRegisterResponse, FrcWritePositionRegisterResponse,
                 FrcResetResponse, FrcReadTCPSpeedResponse>
        v;

    // Taken from the held alternative's field table, so it equals the packet name of the request
    // that the reply answers.
    std::string_view packet_name() const;
    // The controller's error number: 0 for every FRC_ReadError reply (its "ErrorID" is the
    // error being read, not a failure of the request), the "ErrorID" of any other reply.
    uint32_t error_id() const;
    // Same layout as Command::write_members: "Command" with the packet name first, then this
    // reply's fields in table order.
    void write_members(json::Value& obj) const;
    json::Value to_json() const;

    // Reads one reply object tagged by "Command" (a packet name or a variant index), or the
    // array form [tag, fields...]. Members in any order, unknown keys skipped, repeated keys
    // and out-of-range integers refused.
    static std::expected<CommandResponse, json::Error> from_json(const json::Value& v);
};

// The number of alternatives in each of the two unions, 21 each, and the length of
// kReplyPacketNames.
inline constexpr std::size_t kCommandKinds = 21;

// The packet names in CommandResponse order, as the reader's unknown-name error lists them.
extern const std::array<std::string_view, kCommandKinds> kReplyPacketNames;

// ---- request kinds, counterparts and registration order ----

namespace detail {

// True only when T is exactly one of the variant's alternatives; a second argument that is not a
// std::variant always gives false.
template <class T, class V>
struct in_variant : std::false_type {};
template <class T, class... A>
struct in_variant<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

}  // namespace detail

// FrcAbort satisfies it, while FrcAbortResponse and const FrcAbort do not, since the match is on
// the exact type.
template <class T>
concept CommandRequest = detail::in_variant<T, decltype(Command::v)>::value;
// Exactly the 21 reply types; no type sits in both unions, so a record is never both a request and
// a reply.
template <class T>
concept CommandReply = detail::in_variant<T, decltype(CommandResponse::v)>::value;
// The records that have a field table with a counterpart, which is what counterpart_t requires.
template <class T>
concept CommandRecord = CommandRequest<T> || CommandReply<T>;

// The reply record of a request and the request record of a reply (from the field tables).
template <CommandRecord T>
using counterpart_t = typename fields::Record<T>::counterpart;

// The requests in descending byte order of their names: the order in which the rmi module
// publishes each request class followed by its reply class.
using CommandsByName =
    std::tuple<FrcWriteUToolData, FrcWriteUFrameData, FrcWritePositionRegister, FrcWriteDOUT,
               FrcSetUFrameUTool, FrcSetOverRide, FrcReset, FrcReadUToolData, FrcReadUFrameData,
               FrcReadTCPSpeed, FrcReadPositionRegister, FrcReadJointAngles, FrcReadError, FrcReadDIN,
               FrcReadCartesianPosition, FrcPause, FrcInitialize, FrcGetUFrameUTool, FrcGetStatus,
               FrcContinue, FrcAbort>;

}  // namespace kelvane::rmi

// ---- field tables: the one description of each record ----

namespace kelvane::fields {

// Each Record gives the type's name, the packet name written under "Command", its counterpart and
// a fields tuple of (member name, wire key, member pointer, optional flag); writer and reader both
// walk the tuple.
template <>
struct Record<rmi::FrcInitialize> {
    static constexpr std::string_view name = "FrcInitialize";
    // The value under "Command"; the reply's table carries the same string, so request and reply
    // agree on the name.
    static constexpr std::string_view packet = "FRC_Initialize";
    using counterpart = rmi::FrcInitializeResponse;
    // Table order is write order: GroupMask, Application, Equipment, RTSA, then PLTZMODE, each
    // present ones only.
    static constexpr auto fields =
        std::make_tuple(field("group_mask", "GroupMask", &rmi::FrcInitialize::group_mask),
                        field("application", "Application", &rmi::FrcInitialize::application),
                        field("equipment", "Equipment", &rmi::FrcInitialize::equipment),
                        field("rtsa", "RTSA", &rmi::FrcInitialize::rtsa, kOnFlag),
                        field("palletizing_mode", "PLTZMODE", &rmi::FrcInitialize::palletizing_mode));
};

template <>
struct Record<rmi::FrcAbort> {
    static constexpr std::string_view name = "FrcAbort";
    static constexpr std::string_view packet = "FRC_Abort";
    using counterpart = rmi::FrcAbortResponse;
    // An empty table: a FrcAbort request writes as {"Command":"FRC_Abort"} and nothing more.
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<rmi::FrcPause> {
    static constexpr std::string_view name = "FrcPause";
    static constexpr std::string_view packet = "FRC_Pause";
    using counterpart = rmi::FrcPauseResponse;
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<rmi::FrcReadError> {
    static constexpr std::string_view name = "FrcReadError";
    static constexpr std::string_view packet = "FRC_ReadError";
    using counterpart = rmi::FrcReadErrorResponse;
    // The one optional field is the whole table, so an unset count writes
    // {"Command":"FRC_ReadError"}.
    static constexpr auto fields = std::make_tuple(field("count", "Count", &rmi::FrcReadError::count));
};

template <>
struct Record<rmi::FrcContinue> {
    static constexpr std::string_view name = "FrcContinue";
    static constexpr std::string_view packet = "FRC_Continue";
    using counterpart = rmi::FrcContinueResponse;
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<rmi::FrcSetUFrameUTool> {
    static constexpr std::string_view name = "FrcSetUFrameUTool";
    static constexpr std::string_view packet = "FRC_SetUFrameUTool";
    using counterpart = rmi::FrcSetUFrameUToolResponse;
    // UFrameNumber, then UToolNumber, then Group when set; both numbers always appear.
    static constexpr auto fields =
        std::make_tuple(field("u_frame_number", "UFrameNumber", &rmi::FrcSetUFrameUTool::u_frame_number),
                        field("u_tool_number", "UToolNumber", &rmi::FrcSetUFrameUTool::u_tool_number),
                        field("group", "Group", &rmi::FrcSetUFrameUTool::group));
};

template <>
struct Record<rmi::FrcReadPositionRegister> {
    static constexpr std::string_view name = "FrcReadPositionRegister";
    static constexpr std::string_view packet = "FRC_ReadPositionRegister";
    using counterpart = rmi::FrcReadPositionRegisterResponse;
    // RegisterNumber, then Group when set.
    static constexpr auto fields = std::make_tuple(
        field("register_number", "RegisterNumber", &rmi::FrcReadPositionRegister::register_number),
        field("group", "Group", &rmi::FrcReadPositionRegister::group));
};

template <>
struct Record<rmi::FrcWritePositionRegister> {
    static constexpr std::string_view name = "FrcWritePositionRegister";
    static constexpr std::string_view packet = "FRC_WritePositionRegister";
    using counterpart = rmi::FrcWritePositionRegisterResponse;
    // The member congifuration goes out under "Configuration", between RegisterNumber and
    // Position.
    static constexpr auto fields = std::make_tuple(
        field("register_number", "RegisterNumber", &rmi::FrcWritePositionRegister::register_number),
        field("congifuration", "Configuration", &rmi::FrcWritePositionRegister::congifuration),
        field("position", "Position", &rmi::FrcWritePositionRegister::position),
        field("group", "Group", &rmi::FrcWritePositionRegister::group));
};

template <>
struct Record<rmi::FrcSetOverRide> {
    static constexpr std::string_view name = "FrcSetOverRide";
    static constexpr std::string_view packet = "FRC_SetOverRide";
    using counterpart = rmi::FrcSetOverRideResponse;
    // One field: for value 50 the object is {"Command":"FRC_SetOverRide","Value":50}.
    static constexpr auto fields = std::make_tuple(field("value", "Value", &rmi::FrcSetOverRide::value));
};

template <>
struct Record<rmi::FrcGetStatus> {
    static constexpr std::string_view name = "FrcGetStatus";
    static constexpr std::string_view packet = "FRC_GetStatus";
    using counterpart = rmi::FrcGetStatusResponse;
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<rmi::FrcGetUFrameUTool> {
    static constexpr std::string_view name = "FrcGetUFrameUTool";
    static constexpr std::string_view packet = "FRC_GetUFrameUTool";
    using counterpart = rmi::FrcGetUFrameUToolResponse;
    static constexpr auto fields = std::make_tuple(field("group", "Group", &rmi::FrcGetUFrameUTool::group));
};

template <>
struct Record<rmi::FrcWriteUToolData> {
    static constexpr std::string_view name = "FrcWriteUToolData";
    static constexpr std::string_view packet = "FRC_WriteUToolData";
    using counterpart = rmi::FrcWriteUToolDataResponse;
    // The tool number goes out as "ToolNumber", the Frame object follows, and Group comes last
    // when set.
    static constexpr auto fields =
        std::make_tuple(field("tool_number", "ToolNumber", &rmi::FrcWriteUToolData::tool_number),
                        field("frame", "Frame", &rmi::FrcWriteUToolData::frame),
                        field("group", "Group", &rmi::FrcWriteUToolData::group));
};

template <>
struct Record<rmi::FrcReadUFrameData> {
    static constexpr std::string_view name = "FrcReadUFrameData";
    static constexpr std::string_view packet = "FRC_ReadUFrameData";
    using counterpart = rmi::FrcReadUFrameDataResponse;
    // FrameNumber, then Group when set; unlike the write request, it carries no Frame.
    static constexpr auto fields =
        std::make_tuple(field("frame_number", "FrameNumber", &rmi::FrcReadUFrameData::frame_number),
                        field("group", "Group", &rmi::FrcReadUFrameData::group));
};

template <>
struct Record<rmi::FrcWriteUFrameData> {
    static constexpr std::string_view name = "FrcWriteUFrameData";
    static constexpr std::string_view packet = "FRC_WriteUFrameData";
    using counterpart = rmi::FrcWriteUFrameDataResponse;
    // Same keys as the read request with Frame between them: FrameNumber, Frame, Group.
    static constexpr auto fields =
        std::make_tuple(field("frame_number", "FrameNumber", &rmi::FrcWriteUFrameData::frame_number),
                        field("frame", "Frame", &rmi::FrcWriteUFrameData::frame),
                        field("group", "Group", &rmi::FrcWriteUFrameData::group));
};

// Names the tool to read "FrameNumber", where the write request says "ToolNumber".
template <>
struct Record<rmi::FrcReadUToolData> {
    static constexpr std::string_view name = "FrcReadUToolData";
    static constexpr std::string_view packet = "FRC_ReadUToolData";
    using counterpart = rmi::FrcReadUToolDataResponse;
    static constexpr auto fields =
        std::make_tuple(field("frame_number", "FrameNumber", &rmi::FrcReadUToolData::frame_number),
                        field("group", "Group", &rmi::FrcReadUToolData::group));
};

template <>
struct Record<rmi::FrcReset> {
    static constexpr std::string_view name = "FrcReset";
    static constexpr std::string_view packet = "FRC_Reset";
    using counterpart = rmi::FrcResetResponse;
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<rmi::FrcReadDIN> {
    static constexpr std::string_view name = "FrcReadDIN";
    static constexpr std::string_view packet = "FRC_ReadDIN";
    using counterpart = rmi::FrcReadDINResponse;
    // PortNumber alone; the reply adds ErrorID and PortValue.
    static constexpr auto fields =
        std::make_tuple(field("port_number", "PortNumber", &rmi::FrcReadDIN::port_number));
};

template <>
struct Record<rmi::FrcWriteDOUT> {
    static constexpr std::string_view name = "FrcWriteDOUT";
    static constexpr std::string_view packet = "FRC_WriteDOUT";
    using counterpart = rmi::FrcWriteDOUTResponse;
    // PortNumber first, then PortValue from the OnOff member, always written.
    static constexpr auto fields =
        std::make_tuple(field("port_number", "PortNumber", &rmi::FrcWriteDOUT::port_number),
                        field("port_value", "PortValue", &rmi::FrcWriteDOUT::port_value));
};

template <>
struct Record<rmi::FrcReadCartesianPosition> {
    static constexpr std::string_view name = "FrcReadCartesianPosition";
    static constexpr std::string_view packet = "FRC_ReadCartesianPosition";
    using counterpart = rmi::FrcReadCartesianPositionResponse;
    static constexpr auto fields =
        std::make_tuple(field("group", "Group", &rmi::FrcReadCartesianPosition::group));
};

template <>
struct Record<rmi::FrcReadJointAngles> {
    static constexpr std::string_view name = "FrcReadJointAngles";
    static constexpr std::string_view packet = "FRC_ReadJointAngles";
    using counterpart = rmi::FrcReadJointAnglesResponse;
    static constexpr auto fields = std::make_tuple(field("group", "Group", &rmi::FrcReadJointAngles::group));
};

template <>
struct Record<rmi::FrcReadTCPSpeed> {
    static constexpr std::string_view name = "FrcReadTCPSpeed";
    static constexpr std::string_view packet = "FRC_ReadTCPSpeed";
    using counterpart = rmi::FrcReadTCPSpeedResponse;
    static constexpr auto fields = std::tuple<>{};
};

template <>
struct Record<rmi::FrcInitializeResponse> {
    static constexpr std::string_view name = "FrcInitializeResponse";
    // The same packet string as FrcInitialize, so a reply tagged "FRC_Initialize" reads as this
    // record.
    static constexpr std::string_view packet = "FRC_Initialize";
    using counterpart = rmi::FrcInitialize;
    // ErrorID then GroupMask; GroupMask may be absent from a reply.
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcInitializeResponse::error_id),
                        field("group_mask", "GroupMask", &rmi::FrcInitializeResponse::group_mask));
};

template <>
struct Record<rmi::FrcAbortResponse> {
    static constexpr std::string_view name = "FrcAbortResponse";
    static constexpr std::string_view packet = "FRC_Abort";
    using counterpart = rmi::FrcAbort;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcAbortResponse::error_id));
};

template <>
struct Record<rmi::FrcPauseResponse> {
    static constexpr std::string_view name = "FrcPauseResponse";
    static constexpr std::string_view packet = "FRC_Pause";
    using counterpart = rmi::FrcPause;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcPauseResponse::error_id));
};

template <>
struct Record<rmi::FrcContinueResponse> {
    static constexpr std::string_view name = "FrcContinueResponse";
    static constexpr std::string_view packet = "FRC_Continue";
    using counterpart = rmi::FrcContinue;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcContinueResponse::error_id));
};

template <>
struct Record<rmi::FrcReadErrorResponse> {
    static constexpr std::string_view name = "FrcReadErrorResponse";
    static constexpr std::string_view packet = "FRC_ReadError";
    using counterpart = rmi::FrcReadError;
    // The member error is read from "ErrorID", so this reply's key set looks like the others'
    // while its member name differs.
    static constexpr auto fields =
        std::make_tuple(field("error", "ErrorID", &rmi::FrcReadErrorResponse::error),
                        field("count", "Count", &rmi::FrcReadErrorResponse::count),
                        field("error_data", "ErrorData", &rmi::FrcReadErrorResponse::error_data),
                        field("error_data2", "ErrorData2", &rmi::FrcReadErrorResponse::error_data2),
                        field("error_data3", "ErrorData3", &rmi::FrcReadErrorResponse::error_data3),
                        field("error_data4", "ErrorData4", &rmi::FrcReadErrorResponse::error_data4),
                        field("error_data5", "ErrorData5", &rmi::FrcReadErrorResponse::error_data5));
};

template <>
struct Record<rmi::FrcSetUFrameUToolResponse> {
    static constexpr std::string_view name = "FrcSetUFrameUToolResponse";
    static constexpr std::string_view packet = "FRC_SetUFrameUTool";
    using counterpart = rmi::FrcSetUFrameUTool;
    // ErrorID, then Group when present.
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcSetUFrameUToolResponse::error_id),
                        field("group", "Group", &rmi::FrcSetUFrameUToolResponse::group));
};

// The one reply whose "ErrorID" is not its first member.
template <>
struct Record<rmi::FrcGetUFrameUToolResponse> {
    static constexpr std::string_view name = "FrcGetUFrameUToolResponse";
    static constexpr std::string_view packet = "FRC_GetUFrameUTool";
    using counterpart = rmi::FrcGetUFrameUTool;
    // Written in this order, so to_json puts ErrorID third; the reader accepts the members in any
    // order.
    static constexpr auto fields = std::make_tuple(
        field("u_frame_number", "UFrameNumber", &rmi::FrcGetUFrameUToolResponse::u_frame_number),
        field("u_tool_number", "UToolNumber", &rmi::FrcGetUFrameUToolResponse::u_tool_number),
        field("error_id", "ErrorID", &rmi::FrcGetUFrameUToolResponse::error_id),
        field("group", "Group", &rmi::FrcGetUFrameUToolResponse::group));
};

template <>
struct Record<rmi::FrcGetStatusResponse> {
    static constexpr std::string_view name = "FrcGetStatusResponse";
    static constexpr std::string_view packet = "FRC_GetStatus";
    using counterpart = rmi::FrcGetStatus;
    // Eight members, ErrorID first and then the seven status numbers in this order.
    static constexpr auto fields = std::make_tuple(
        field("error_id", "ErrorID", &rmi::FrcGetStatusResponse::error_id),
        field("servo_ready", "ServoReady", &rmi::FrcGetStatusResponse::servo_ready),
        field("tp_mode", "TPMode", &rmi::FrcGetStatusResponse::tp_mode),
        field("rmi_motion_status", "RMIMotionStatus", &rmi::FrcGetStatusResponse::rmi_motion_status),
        field("program_status", "ProgramStatus", &rmi::FrcGetStatusResponse::program_status),
        field("single_step_mode", "SingleStepMode", &rmi::FrcGetStatusResponse::single_step_mode),
        field("number_utool", "NumberUTool", &rmi::FrcGetStatusResponse::number_utool),
        field("number_uframe", "NumberUFrame", &rmi::FrcGetStatusResponse::number_uframe));
};

template <>
struct Record<rmi::FrcReadUFrameDataResponse> {
    static constexpr std::string_view name = "FrcReadUFrameDataResponse";
    static constexpr std::string_view packet = "FRC_ReadUFrameData";
    using counterpart = rmi::FrcReadUFrameData;
    // u_frame_number is read from "UFrameNumber", although the request that asks for it says
    // "FrameNumber".
    static constexpr auto fields = std::make_tuple(
        field("error_id", "ErrorID", &rmi::FrcReadUFrameDataResponse::error_id),
        field("u_frame_number", "UFrameNumber", &rmi::FrcReadUFrameDataResponse::u_frame_number),
        field("frame", "Frame", &rmi::FrcReadUFrameDataResponse::frame),
        field("group", "Group", &rmi::FrcReadUFrameDataResponse::group));
};

template <>
struct Record<rmi::FrcWriteUFrameDataResponse> {
    static constexpr std::string_view name = "FrcWriteUFrameDataResponse";
    static constexpr std::string_view packet = "FRC_WriteUFrameData";
    using counterpart = rmi::FrcWriteUFrameData;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcWriteUFrameDataResponse::error_id),
                        field("group", "Group", &rmi::FrcWriteUFrameDataResponse::group));
};

template <>
struct Record<rmi::FrcReadUToolDataResponse> {
    static constexpr std::string_view name = "FrcReadUToolDataResponse";
    static constexpr std::string_view packet = "FRC_ReadUToolData";
    using counterpart = rmi::FrcReadUToolData;
    // utool_number is read from "UToolNumber", while the request names the tool "FrameNumber".
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcReadUToolDataResponse::error_id),
                        field("utool_number", "UToolNumber", &rmi::FrcReadUToolDataResponse::utool_number),
                        field("frame", "Frame", &rmi::FrcReadUToolDataResponse::frame),
                        field("group", "Group", &rmi::FrcReadUToolDataResponse::group));
};

template <>
struct Record<rmi::FrcWriteUToolDataResponse> {
    static constexpr std::string_view name = "FrcWriteUToolDataResponse";
    static constexpr std::string_view packet = "FRC_WriteUToolData";
    using counterpart = rmi::FrcWriteUToolData;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcWriteUToolDataResponse::error_id),
                        field("group", "Group", &rmi::FrcWriteUToolDataResponse::group));
};

// "PortValue" is a plain number here; the write request carries an OnOff.
template <>
struct Record<rmi::FrcReadDINResponse> {
    static constexpr std::string_view name = "FrcReadDINResponse";
    static constexpr std::string_view packet = "FRC_ReadDIN";
    using counterpart = rmi::FrcReadDIN;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcReadDINResponse::error_id),
                        field("port_number", "PortNumber", &rmi::FrcReadDINResponse::port_number),
                        field("port_value", "PortValue", &rmi::FrcReadDINResponse::port_value));
};

template <>
struct Record<rmi::FrcReadCartesianPositionResponse> {
    static constexpr std::string_view name = "FrcReadCartesianPositionResponse";
    static constexpr std::string_view packet = "FRC_ReadCartesianPosition";
    using counterpart = rmi::FrcReadCartesianPosition;
    // config and pos are read under "Configuration" and "Position", after ErrorID and TimeTag.
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcReadCartesianPositionResponse::error_id),
                        field("time_tag", "TimeTag", &rmi::FrcReadCartesianPositionResponse::time_tag),
                        field("config", "Configuration", &rmi::FrcReadCartesianPositionResponse::config),
                        field("pos", "Position", &rmi::FrcReadCartesianPositionResponse::pos),
                        field("group", "Group", &rmi::FrcReadCartesianPositionResponse::group));
};

template <>
struct Record<rmi::FrcWriteDOUTResponse> {
    static constexpr std::string_view name = "FrcWriteDOUTResponse";
    static constexpr std::string_view packet = "FRC_WriteDOUT";
    using counterpart = rmi::FrcWriteDOUT;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcWriteDOUTResponse::error_id));
};

template <>
struct Record<rmi::FrcReadJointAnglesResponse> {
    static constexpr std::string_view name = "FrcReadJointAnglesResponse";
    static constexpr std::string_view packet = "FRC_ReadJointAngles";
    using counterpart = rmi::FrcReadJointAngles;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcReadJointAnglesResponse::error_id),
                        field("time_tag", "TimeTag", &rmi::FrcReadJointAnglesResponse::time_tag),
                        field("joint_angles", "JointAngle", &rmi::FrcReadJointAnglesResponse::joint_angles),
                        field("group", "Group", &rmi::FrcReadJointAnglesResponse::group));
};

template <>
struct Record<rmi::FrcSetOverRideResponse> {
    static constexpr std::string_view name = "FrcSetOverRideResponse";
    static constexpr std::string_view packet = "FRC_SetOverRide";
    using counterpart = rmi::FrcSetOverRide;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcSetOverRideResponse::error_id));
};

// "RegisterNumber" is signed here; the requests hold it unsigned.
template <>
struct Record<rmi::FrcReadPositionRegisterResponse> {
    static constexpr std::string_view name = "FrcReadPositionRegisterResponse";
    static constexpr std::string_view packet = "FRC_ReadPositionRegister";
    using counterpart = rmi::FrcReadPositionRegister;
    // Same keys as the cartesian reply, with RegisterNumber in place of TimeTag.
    static constexpr auto fields = std::make_tuple(
        field("error_id", "ErrorID", &rmi::FrcReadPositionRegisterResponse::error_id),
        field("register_number", "RegisterNumber", &rmi::FrcReadPositionRegisterResponse::register_number),
        field("config", "Configuration", &rmi::FrcReadPositionRegisterResponse::config),
        field("position", "Position", &rmi::FrcReadPositionRegisterResponse::position),
        field("group", "Group", &rmi::FrcReadPositionRegisterResponse::group));
};

template <>
struct Record<rmi::FrcWritePositionRegisterResponse> {
    static constexpr std::string_view name = "FrcWritePositionRegisterResponse";
    static constexpr std::string_view packet = "FRC_WritePositionRegister";
    using counterpart = rmi::FrcWritePositionRegister;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcWritePositionRegisterResponse::error_id));
};

template <>
struct Record<rmi::FrcResetResponse> {
    static constexpr std::string_view name = "FrcResetResponse";
    static constexpr std::string_view packet = "FRC_Reset";
    using counterpart = rmi::FrcReset;
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcResetResponse::error_id));
};

template <>
struct Record<rmi::FrcReadTCPSpeedResponse> {
    static constexpr std::string_view name = "FrcReadTCPSpeedResponse";
    static constexpr std::string_view packet = "FRC_ReadTCPSpeed";
    using counterpart = rmi::FrcReadTCPSpeed;
    // ErrorID and TimeTag, then Speed, read into a float.
    static constexpr auto fields =
        std::make_tuple(field("error_id", "ErrorID", &rmi::FrcReadTCPSpeedResponse::error_id),
                        field("time_tag", "TimeTag", &rmi::FrcReadTCPSpeedResponse::time_tag),
                        field("speed", "Speed", &rmi::FrcReadTCPSpeedResponse::speed));
};

}  // namespace kelvane::fields
