// Python classes of the HSPO packet records: field tables and class registrations. The float
// arrays have no field: joints() and data give them as new lists.
#pragma once

#include "hspo/packets.hpp"
#include "py/records.hpp"

namespace kelvane::fields {

// Every entry passes two names, a member pointer and a flag. In all three records, type is the one
// field marked kNoAttr; every other listed field is kReadOnly.
template <>
struct Record<hspo::TcpCartesianPositionPacket> {
    using P = hspo::TcpCartesianPositionPacket;
    // The class name string, given once per record and separate from the field names.
    static constexpr std::string_view name = "TcpCartesianPositionPacket";
    // The tuple is built at compile time, so a field added to the packet struct appears in Python
    // only once it is listed here.
    static constexpr auto fields = std::make_tuple(
        field("version", "version", &P::version, kReadOnly), field("index", "index", &P::index, kReadOnly),
        field("clock", "clock", &P::clock, kReadOnly), field("type", "type", &P::type, kNoAttr),
        field("motion_group", "motion_group", &P::motion_group, kReadOnly), field("x", "x", &P::x, kReadOnly),
        field("y", "y", &P::y, kReadOnly), field("z", "z", &P::z, kReadOnly),
        field("yaw", "yaw", &P::yaw, kReadOnly), field("pitch", "pitch", &P::pitch, kReadOnly),
        field("roll", "roll", &P::roll, kReadOnly), field("status", "status", &P::status, kReadOnly),
        field("io", "io", &P::io, kReadOnly));
};

// Lists the same header and motion_group/status/io fields as the TCP record, but no pose or angle
// members.
template <>
struct Record<hspo::JointAnglesPacket> {
    using P = hspo::JointAnglesPacket;
    static constexpr std::string_view name = "JointAnglesPacket";
    static constexpr auto fields = std::make_tuple(
        field("version", "version", &P::version, kReadOnly), field("index", "index", &P::index, kReadOnly),
        field("clock", "clock", &P::clock, kReadOnly), field("type", "type", &P::type, kNoAttr),
        field("motion_group", "motion_group", &P::motion_group, kReadOnly),
        field("status", "status", &P::status, kReadOnly),
        field("io", "io", &P::io, kReadOnly));
};

// Only the four header fields: a variables packet has no motion_group, which is why the broker
// tags these packets with group 0.
template <>
struct Record<hspo::VariablesPacket> {
    using P = hspo::VariablesPacket;
    static constexpr std::string_view name = "VariablesPacket";
    static constexpr auto fields = std::make_tuple(
        field("version", "version", &P::version, kReadOnly), field("index", "index", &P::index, kReadOnly),
        field("clock", "clock", &P::clock, kReadOnly), field("type", "type", &P::type, kNoAttr));
};

}  // namespace kelvane::fields

namespace kelvane::py {

// Each of the three packet types gets its own ClassDef specialization, whose static build()
// returns the PyTypeObject for that packet class.
template <>
struct ClassDef<hspo::TcpCartesianPositionPacket> {
    static PyTypeObject* build();
};
template <>
struct ClassDef<hspo::JointAnglesPacket> {
    static PyTypeObject* build();
};
template <>
struct ClassDef<hspo::VariablesPacket> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py
