// Python faces of the shared runtime: enumeration tables and class registrations of
// LogLevel, ThreadConfig, JointType, JointFormat and JointTemplate.
#pragma once

#include "common/joints.hpp"
#include "common/logging.hpp"
#include "common/thread_util.hpp"
#include "py/enums.hpp"

namespace kelvane::fields {

// The Python class is named LogLevel; its six members pair each log::Level with a Python-facing
// name and an integer running from 0 for Off to 5 for Trace, in the order listed.
template <>
struct Enum<log::Level> {
    static constexpr std::string_view name = "LogLevel";
    static constexpr std::array members = {
        EnumMember<log::Level>{log::Level::Off, "Off", "", 0},
        EnumMember<log::Level>{log::Level::Error, "Error", "", 1},
        EnumMember<log::Level>{log::Level::Warn, "Warn", "", 2},
        EnumMember<log::Level>{log::Level::Info, "Info", "", 3},
        EnumMember<log::Level>{log::Level::Debug, "Debug", "", 4},
        EnumMember<log::Level>{log::Level::Trace, "Trace", "", 5},
    };
};

template <>
struct Enum<JointType> {
    static constexpr std::string_view name = "JointType";
    // Two members: Linear is 0 and Rotary is 1.
    static constexpr std::array members = {
        EnumMember<JointType>{JointType::Linear, "Linear", "", 0},
        EnumMember<JointType>{JointType::Rotary, "Rotary", "", 1},
    };
};

template <>
struct Enum<JointFormat> {
    static constexpr std::string_view name = "JointFormat";
    // Radian and degree forms alternate absolute, then controller convention, so AbsRad is 0,
    // FanucRad 1, AbsDeg 2 and FanucDeg 3.
    static constexpr std::array members = {
        EnumMember<JointFormat>{JointFormat::AbsRad, "AbsRad", "", 0},
        EnumMember<JointFormat>{JointFormat::FanucRad, "FanucRad", "", 1},
        EnumMember<JointFormat>{JointFormat::AbsDeg, "AbsDeg", "", 2},
        EnumMember<JointFormat>{JointFormat::FanucDeg, "FanucDeg", "", 3},
    };
};

}  // namespace kelvane::fields

namespace kelvane::py {

template <>
struct EnumPy<log::Level> {
    // Only equality is changed from the defaults here, set to compare by code and by integer; the
    // string form stays at its default, unlike the two joint enumerations below.
    static EnumOptions options() {
        EnumOptions o;
        o.eq = EnumOptions::Eq::CodeAndInt;
        o.doc =
            "The library's logging level as an enumeration, so that callers never parse level "
            "strings. Each member maps one to one onto the level filter of the log pipeline.";
        return o;
    }
};

template <>
struct EnumPy<JointType> {
    static EnumOptions options() {
        EnumOptions o;
        // Picks the Name string form; eq keeps its default.
        o.str = EnumOptions::Str::Name;
        o.doc =
            "An enum represnting the unit quantity for a joint and how to handle conversions between "
            "different formats.";
        return o;
    }
};

template <>
struct EnumPy<JointFormat> {
    static EnumOptions options() {
        EnumOptions o;
        o.str = EnumOptions::Str::Name;
        o.doc =
            "The format of joint data: absolute or in the controller's convention (J3 relative to J2), "
            "in radians or degrees.\n\nPass a member to the library's functions to say in which format "
            "joint values should be returned; each joint is converted according to its kind. Use "
            "`convert_from` to convert your own data between formats.";
        return o;
    }
};

// Only build() is declared; class_of<ThreadConfig>() calls it on first use and keeps the class it
// returns for the life of the process.
template <>
struct ClassDef<ThreadConfig> {
    static PyTypeObject* build();
};

// Declared the same way as ThreadConfig, with build() defined in a binding file.
template <>
struct ClassDef<JointTemplate> {
    static PyTypeObject* build();
};

// JointFormat carries convert_from on top of the generic enumeration class.
template <>
struct ClassDef<JointFormat> {
    // class_of<JointFormat>() calls this build(), which is defined in a binding file.
    static PyTypeObject* build();
};

// Adds ThreadConfig, JointTemplate, JointFormat, JointType, LogLevel and set_log_level.
bool add_root_items(PyObject* root);

}  // namespace kelvane::py
