// Python classes of the Stream Motion packets: PoseData, MotionCommandPacket, IoType,
// StatusBitfield, RobotStatusPacket and CommandPositionResponsePacket.
#pragma once

#include "py/enums.hpp"
#include "py/records.hpp"
#include "stmo/packets.hpp"

namespace kelvane::fields {

// Each entry gives the member, its Python name, an empty third value and a number. The numbers are
// listed per member and are not consecutive.
template <>
struct Enum<stmo::IoType> {
    static constexpr std::string_view name = "IoType";
    using T = stmo::IoType;
    static constexpr std::array members = {
        EnumMember<T>{T::None, "None", "", 0}, EnumMember<T>{T::DI, "DI", "", 1},
        EnumMember<T>{T::DO, "DO", "", 2},     EnumMember<T>{T::RI, "RI", "", 8},
        EnumMember<T>{T::RO, "RO", "", 9},     EnumMember<T>{T::SI, "SI", "", 11},
        EnumMember<T>{T::SO, "SO", "", 12},    EnumMember<T>{T::WI, "WI", "", 16},
        EnumMember<T>{T::WO, "WO", "", 17},    EnumMember<T>{T::UI, "UI", "", 20},
        EnumMember<T>{T::UO, "UO", "", 21},    EnumMember<T>{T::WSI, "WSI", "", 26},
        EnumMember<T>{T::WSO, "WSO", "", 27},  EnumMember<T>{T::F, "F", "", 35},
        EnumMember<T>{T::M, "M", "", 36},
    };
};

// Unlike the other records here, PoseData's fields carry no kReadOnly flag; the constructor in
// packets.cpp takes the same nine names.
template <>
struct Record<stmo::PoseData> {
    using R = stmo::PoseData;
    static constexpr std::string_view name = "PoseData";
    static constexpr auto fields =
        std::make_tuple(field("x", "x", &R::x), field("y", "y", &R::y), field("z", "z", &R::z),
                        field("w", "w", &R::w), field("p", "p", &R::p), field("r", "r", &R::r),
                        field("e1", "e1", &R::e1), field("e2", "e2", &R::e2), field("e3", "e3", &R::e3));
};

// No readable attributes: a command is built by its static methods and changed by its setters.
template <>
struct Record<stmo::MotionCommandPacket> {
    static constexpr std::string_view name = "MotionCommandPacket";
    static constexpr auto fields = std::make_tuple();
};

// No fields: the bits and the packet rate are read through methods defined in packets.cpp.
template <>
struct Record<stmo::StatusBitfield> {
    static constexpr std::string_view name = "StatusBitfield";
    static constexpr auto fields = std::make_tuple();
};

template <>
struct Record<stmo::RobotStatusPacket> {
    using R = stmo::RobotStatusPacket;
    static constexpr std::string_view name = "RobotStatusPacket";
    // Eight read-only fields, with pose converted as a PoseData. joints and motor_current are left
    // out here and are reached through methods and a getter in packets.cpp.
    static constexpr auto fields = std::make_tuple(
        field("seq", "seq", &R::seq, kReadOnly), field("status", "status", &R::status, kReadOnly),
        field("read_io_type", "read_io_type", &R::read_io_type, kReadOnly),
        field("read_io_index", "read_io_index", &R::read_io_index, kReadOnly),
        field("read_io_mask", "read_io_mask", &R::read_io_mask, kReadOnly),
        field("read_io_value", "read_io_value", &R::read_io_value, kReadOnly),
        field("time_stamp", "time_stamp", &R::time_stamp, kReadOnly), field("pose", "pose", &R::pose, kReadOnly));
};

template <>
struct Record<stmo::CommandPositionResponsePacket> {
    using R = stmo::CommandPositionResponsePacket;
    static constexpr std::string_view name = "CommandPositionResponsePacket";
    // Both fields are read-only; the joints array is reached only through joints().
    static constexpr auto fields = std::make_tuple(field("timestamp", "timestamp", &R::timestamp, kReadOnly),
                                                   field("position", "position", &R::position, kReadOnly));
};

}  // namespace kelvane::fields

namespace kelvane::py {

template <>
struct EnumPy<stmo::IoType> {
    // Str::Name makes str() of a member use its name, and doc becomes the enum's docstring.
    static EnumOptions options() {
        EnumOptions o;
        o.str = EnumOptions::Str::Name;
        o.doc = "The type of an I/O signal that a motion command reads or writes; None for no signal.";
        return o;
    }
};

// Each of these pairs with a ClassDef<...>::build() defined in packets.cpp. IoType is not listed
// because it goes through Enum and EnumPy above.
KV_DECLARE_CLASS(stmo::PoseData)
KV_DECLARE_CLASS(stmo::MotionCommandPacket)
KV_DECLARE_CLASS(stmo::StatusBitfield)
KV_DECLARE_CLASS(stmo::RobotStatusPacket)
KV_DECLARE_CLASS(stmo::CommandPositionResponsePacket)

}  // namespace kelvane::py

namespace kelvane::stmo::py {

// Adds the six packet classes to the stmo submodule, in their fixed order.
bool register_packets(PyObject* module);

}  // namespace kelvane::stmo::py
