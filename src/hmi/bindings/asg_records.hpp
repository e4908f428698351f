// Python faces of the ASG records (PositionData and its parts, AlarmData, TimeData, ProgramStatus), their
// enumerations and the signal, source and kind enumerations, built from field and enumeration tables.
#pragma once

#include <array>
#include <tuple>

#include "hmi/proto/asg/alarm_struct.hpp"
#include "hmi/proto/asg/asg_handle.hpp"
#include "hmi/proto/asg/position_struct.hpp"
#include "hmi/proto/asg/prog_status.hpp"
#include "py/enums.hpp"
#include "py/records.hpp"
#include "py/types.hpp"

namespace kelvane::fields {

// Specializes Enum for a two-member enumeration. The Python member names come from stringizing the
// enumerator tokens, so they equal the C++ names. The first listed member gets 0 and the second
// gets 1 as its trailing number, and the third field is left empty.
#define KV_ASG_ENUM2(E, PYNAME, A, B)                                                              \
    template <>                                                                                    \
    struct Enum<hmi::asg::E> {                                                                     \
        static constexpr std::string_view name = PYNAME;                                           \
        static constexpr std::array members = {EnumMember<hmi::asg::E>{hmi::asg::E::A, #A, "", 0}, \
                                               EnumMember<hmi::asg::E>{hmi::asg::E::B, #B, "", 1}}; \
    };
// Declaration order sets the numbers. For example, LeftRight lists Right first, so Right carries 0
// and Left carries 1.
KV_ASG_ENUM2(FlipState, "FlipState", Unflipped, Flipped)
KV_ASG_ENUM2(LeftRight, "LeftRight", Right, Left)
KV_ASG_ENUM2(UpDown, "UpDown", Down, Up)
KV_ASG_ENUM2(FrontBack, "FrontBack", Back, Front)
#undef KV_ASG_ENUM2

template <>
struct Enum<hmi::asg::AlarmSeverity> {
    using S = hmi::asg::AlarmSeverity;
    // The Python class name, shown as written.
    static constexpr std::string_view name = "AlarmSeverity";
    // The trailing numbers here are neither contiguous nor in declaration order. For example, None
    // is listed first but carries 128, and Warning carries 0. A member's position in this array
    // therefore differs from its number.
    static constexpr std::array members = {
        EnumMember<S>{S::None, "None", "", 128},        EnumMember<S>{S::Warning, "Warning", "", 0},
        EnumMember<S>{S::PauseLocal, "PauseLocal", "", 2}, EnumMember<S>{S::PauseGlobal, "PauseGlobal", "", 34},
        EnumMember<S>{S::StopLocal, "StopLocal", "", 6}, EnumMember<S>{S::StopGlobal, "StopGlobal", "", 38},
        EnumMember<S>{S::ServoAlarm, "ServoAlarm", "", 54}, EnumMember<S>{S::AbortLocal, "AbortLocal", "", 11},
        EnumMember<S>{S::AbortGlobal, "AbortGlobal", "", 43},
        EnumMember<S>{S::ServoAlarm2, "ServoAlarm2", "", 58},
        EnumMember<S>{S::SystemAlarm, "SystemAlarm", "", 123},
    };
};

// The three members carry 0, 1 and 2 in declaration order.
template <>
struct Enum<hmi::asg::ProgramState> {
    using S = hmi::asg::ProgramState;
    static constexpr std::string_view name = "ProgramState";
    static constexpr std::array members = {EnumMember<S>{S::Aborted, "Aborted", "", 0},
                                           EnumMember<S>{S::Paused, "Paused", "", 1},
                                           EnumMember<S>{S::Running, "Running", "", 2}};
};

// Twelve members whose trailing numbers run 0 to 11 in listing order, with input and output
// alternating.
template <>
struct Enum<hmi::asg::BoolIoSignal> {
    using S = hmi::asg::BoolIoSignal;
    static constexpr std::string_view name = "BoolIoSignal";
    static constexpr std::array members = {
        EnumMember<S>{S::DigitalInput, "DigitalInput", "", 0},
        EnumMember<S>{S::DigitalOutput, "DigitalOutput", "", 1},
        EnumMember<S>{S::RobotInput, "RobotInput", "", 2},
        EnumMember<S>{S::RobotOutput, "RobotOutput", "", 3},
        EnumMember<S>{S::UopInput, "UopInput", "", 4},
        EnumMember<S>{S::UopOutput, "UopOutput", "", 5},
        EnumMember<S>{S::SopInput, "SopInput", "", 6},
        EnumMember<S>{S::SopOutput, "SopOutput", "", 7},
        EnumMember<S>{S::WeldInput, "WeldInput", "", 8},
        EnumMember<S>{S::WeldOutput, "WeldOutput", "", 9},
        EnumMember<S>{S::WireStickInput, "WireStickInput", "", 10},
        EnumMember<S>{S::WireStickOutput, "WireStickOutput", "", 11},
    };
};

// Four members numbered 0 to 3 in listing order.
template <>
struct Enum<hmi::asg::IntIoSignal> {
    using S = hmi::asg::IntIoSignal;
    static constexpr std::string_view name = "IntIoSignal";
    static constexpr std::array members = {
        EnumMember<S>{S::GroupInput, "GroupInput", "", 0}, EnumMember<S>{S::GroupOutput, "GroupOutput", "", 1},
        EnumMember<S>{S::AnalogInput, "AnalogInput", "", 2}, EnumMember<S>{S::AnalogOutput, "AnalogOutput", "", 3}};
};

// Six alarm list sources numbered 0 to 5 in listing order.
template <>
struct Enum<hmi::asg::AlarmSource> {
    using S = hmi::asg::AlarmSource;
    static constexpr std::string_view name = "AlarmSource";
    static constexpr std::array members = {
        EnumMember<S>{S::Active, "Active", "", 0},           EnumMember<S>{S::History, "History", "", 1},
        EnumMember<S>{S::PasswordLog, "PasswordLog", "", 2}, EnumMember<S>{S::Motion, "Motion", "", 3},
        EnumMember<S>{S::Application, "Application", "", 4}, EnumMember<S>{S::System, "System", "", 5}};
};

// Four members numbered 0 to 3 in listing order.
template <>
struct Enum<hmi::asg::ProgramStatusKind> {
    using S = hmi::asg::ProgramStatusKind;
    static constexpr std::string_view name = "ProgramStatusKind";
    static constexpr std::array members = {
        EnumMember<S>{S::Default, "Default", "", 0}, EnumMember<S>{S::MacroCaller, "MacroCaller", "", 1},
        EnumMember<S>{S::KarelCaller, "KarelCaller", "", 2}, EnumMember<S>{S::MacroOrKarel, "MacroOrKarel", "", 3}};
};

// Each field pairs a Python attribute name (given twice, identically) with a member pointer. The
// attributes appear in tuple order: six pose values, three extended axes, four configuration
// members, three turn counts, then is_valid.
template <>
struct Record<hmi::asg::CartesianData> {
    using C = hmi::asg::CartesianData;
    static constexpr std::string_view name = "CartesianData";
    static constexpr auto fields = std::make_tuple(
        field("x", "x", &C::x), field("y", "y", &C::y), field("z", "z", &C::z), field("w", "w", &C::w),
        field("p", "p", &C::p), field("r", "r", &C::r), field("e1", "e1", &C::e1), field("e2", "e2", &C::e2),
        field("e3", "e3", &C::e3), field("flip", "flip", &C::flip), field("lr", "lr", &C::lr),
        field("ud", "ud", &C::ud), field("fb", "fb", &C::fb), field("turn4", "turn4", &C::turn4),
        field("turn5", "turn5", &C::turn5), field("turn6", "turn6", &C::turn6),
        field("is_valid", "is_valid", &C::is_valid));
};

// Nine joint values followed by is_valid, all exposed under their member names.
template <>
struct Record<hmi::asg::JointData> {
    using J = hmi::asg::JointData;
    static constexpr std::string_view name = "JointData";
    static constexpr auto fields = std::make_tuple(
        field("j1", "j1", &J::j1), field("j2", "j2", &J::j2), field("j3", "j3", &J::j3), field("j4", "j4", &J::j4),
        field("j5", "j5", &J::j5), field("j6", "j6", &J::j6), field("j7", "j7", &J::j7), field("j8", "j8", &J::j8),
        field("j9", "j9", &J::j9), field("is_valid", "is_valid", &J::is_valid));
};

// The reserved member is exposed as an attribute like uf and ut.
template <>
struct Record<hmi::asg::FrameData> {
    using F = hmi::asg::FrameData;
    static constexpr std::string_view name = "FrameData";
    static constexpr auto fields = std::make_tuple(field("uf", "uf", &F::uf), field("ut", "ut", &F::ut),
                                                   field("reserved", "reserved", &F::reserved));
};

// Each field is a whole nested record. The class doc in asg_records.cpp says reading a part yields
// a copy, so changing that copy has no effect until it is assigned back.
template <>
struct Record<hmi::asg::PositionData> {
    using P = hmi::asg::PositionData;
    static constexpr std::string_view name = "PositionData";
    static constexpr auto fields = std::make_tuple(field("cartesian", "cartesian", &P::cartesian),
                                                   field("joint", "joint", &P::joint),
                                                   field("frame", "frame", &P::frame));
};

// Six calendar and clock fields, exposed in order from year to second.
template <>
struct Record<hmi::asg::TimeData> {
    using T = hmi::asg::TimeData;
    static constexpr std::string_view name = "TimeData";
    static constexpr auto fields =
        std::make_tuple(field("year", "year", &T::year), field("month", "month", &T::month),
                        field("day", "day", &T::day), field("hour", "hour", &T::hour),
                        field("minute", "minute", &T::minute), field("second", "second", &T::second));
};

// The time field holds a nested TimeData, and severity holds an AlarmSeverity member pointer. The
// three text fields follow the numeric ones.
template <>
struct Record<hmi::asg::AlarmData> {
    using A = hmi::asg::AlarmData;
    static constexpr std::string_view name = "AlarmData";
    static constexpr auto fields = std::make_tuple(
        field("id", "id", &A::id), field("number", "number", &A::number), field("cause_id", "cause_id", &A::cause_id),
        field("cause_cnt", "cause_cnt", &A::cause_cnt), field("severity", "severity", &A::severity),
        field("time", "time", &A::time), field("msg", "msg", &A::msg), field("cause_msg", "cause_msg", &A::cause_msg),
        field("severity_msg", "severity_msg", &A::severity_msg));
};

// Four fields in order: the program name, line number, run state and parent name.
template <>
struct Record<hmi::asg::ProgramStatus> {
    using S = hmi::asg::ProgramStatus;
    static constexpr std::string_view name = "ProgramStatus";
    static constexpr auto fields = std::make_tuple(
        field("name", "name", &S::name), field("line_number", "line_number", &S::line_number),
        field("state", "state", &S::state), field("parent_name", "parent_name", &S::parent_name));
};

}  // namespace kelvane::fields

namespace kelvane::py {

// The ASG enumerations show their bare member name as str().
inline EnumOptions bare_name_options() {
    // Starts from default-constructed options and changes only the str mode.
    EnumOptions options;
    // Selecting Name makes str() of a member give the bare member name.
    options.str = EnumOptions::Str::Name;
    return options;
}

// Gives an enumeration bare-name str() by specializing EnumPy to return bare_name_options. The
// macro is applied to all ten ASG enumerations below and is undefined right after.
#define KV_ASG_BARE_NAME_ENUM(E)                                   \
    template <>                                                   \
    struct EnumPy<hmi::asg::E> {                                  \
        static EnumOptions options() { return bare_name_options(); } \
    };
KV_ASG_BARE_NAME_ENUM(FlipState)
KV_ASG_BARE_NAME_ENUM(LeftRight)
KV_ASG_BARE_NAME_ENUM(UpDown)
KV_ASG_BARE_NAME_ENUM(FrontBack)
KV_ASG_BARE_NAME_ENUM(AlarmSeverity)
KV_ASG_BARE_NAME_ENUM(ProgramState)
KV_ASG_BARE_NAME_ENUM(BoolIoSignal)
KV_ASG_BARE_NAME_ENUM(IntIoSignal)
KV_ASG_BARE_NAME_ENUM(AlarmSource)
KV_ASG_BARE_NAME_ENUM(ProgramStatusKind)
#undef KV_ASG_BARE_NAME_ENUM

// A fixed-length list: any sequence of exactly N items.
template <class T, size_t N>
struct Conv<std::array<T, N>> {
    // Conversion happens in two steps. First, a non-str object that passes PySequence_Check has
    // its length checked before any item is converted, so a wrong length fails early with its real
    // count: N=9 and a list of 8 raises "expected a sequence of length 9 (got 8)". A negative size
    // means PySequence_Size failed and already set the error. Str objects skip this pre-check.
    // Second, the vector conversion decides which inputs are accepted and converts the items.
    static bool take(PyObject* o, std::array<T, N>& out) {
        std::vector<T> items;
        if (!PyUnicode_Check(o) && PySequence_Check(o)) {
            const Py_ssize_t len = PySequence_Size(o);
            if (len < 0) return false;
            if (static_cast<size_t>(len) != N) {
                raise(PyExc_ValueError, "expected a sequence of length " + std::to_string(N) + " (got " +
                                            std::to_string(len) + ")");
                return false;
            }
        }
        if (!Conv<std::vector<T>>::take(o, items)) return false;
        // The second length check covers inputs that skipped the pre-check, such as non-sequence
        // objects that the vector conversion still accepts.
        if (items.size() != N) {
            raise(PyExc_ValueError, "expected a sequence of length " + std::to_string(N) + " (got " +
                                        std::to_string(items.size()) + ")");
            return false;
        }
        // Reached only when items.size() equals N, so the copy fills out exactly.
        std::copy(items.begin(), items.end(), out.begin());
        return true;
    }
    // Builds a temporary vector from the array and reuses the vector conversion, so arrays come
    // back to Python in the same form as vectors.
    static PyObject* to_py(const std::array<T, N>& v) { return Conv<std::vector<T>>::to_py({v.begin(), v.end()}); }
};

// These seven record types have their ClassDef build functions defined in asg_records.cpp.
KV_DECLARE_CLASS(hmi::asg::CartesianData)
KV_DECLARE_CLASS(hmi::asg::JointData)
KV_DECLARE_CLASS(hmi::asg::FrameData)
KV_DECLARE_CLASS(hmi::asg::PositionData)
KV_DECLARE_CLASS(hmi::asg::TimeData)
KV_DECLARE_CLASS(hmi::asg::AlarmData)
KV_DECLARE_CLASS(hmi::asg::ProgramStatus)

}  // namespace kelvane::py

namespace kelvane::hmi::py {

// PositionData, CartesianData, JointData, FrameData, FlipState, FrontBack, LeftRight, UpDown, AlarmData,
// AlarmSeverity, AlarmSource, TimeData, ProgramStatus, ProgramStatusKind, ProgramState, BoolIoSignal,
// IntIoSignal, in the module's item order.
bool register_asg_record_classes(PyObject* module);

}  // namespace kelvane::hmi::py
