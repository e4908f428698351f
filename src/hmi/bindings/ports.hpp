// Python faces of the data ports: the DataPort and _DataPortVariants classes, the eighteen port constants,
// the conversion of written values, and the bodies of HmiDriver.read, write and write_unsafe.
#pragma once

#include <cstdint>

#include "hmi/proto/ports.hpp"
#include "py/enums.hpp"
#include "py/types.hpp"

namespace kelvane::fields {

template <>
struct Enum<hmi::DataPortVariants> {
    static constexpr std::string_view name = "_DataPortVariants";
    using P = hmi::DataPortVariants;
    static constexpr std::array members = {
        EnumMember<P>{P::DigitalInput, "DigitalInput", "", 0},
        EnumMember<P>{P::DigitalOutput, "DigitalOutput", "", 1},
        EnumMember<P>{P::RobotInput, "RobotInput", "", 2},
        EnumMember<P>{P::RobotOutput, "RobotOutput", "", 3},
        EnumMember<P>{P::UopInput, "UopInput", "", 4},
        EnumMember<P>{P::UopOutput, "UopOutput", "", 5},
        EnumMember<P>{P::SopInput, "SopInput", "", 6},
        EnumMember<P>{P::SopOutput, "SopOutput", "", 7},
        EnumMember<P>{P::WeldInput, "WeldInput", "", 8},
        EnumMember<P>{P::WeldOutput, "WeldOutput", "", 9},
        EnumMember<P>{P::WireStickInput, "WireStickInput", "", 10},
        EnumMember<P>{P::WireStickOutput, "WireStickOutput", "", 11},
        EnumMember<P>{P::GroupInput, "GroupInput", "", 12},
        EnumMember<P>{P::GroupOutput, "GroupOutput", "", 13},
        EnumMember<P>{P::AnalogInput, "AnalogInput", "", 14},
        EnumMember<P>{P::AnalogOutput, "AnalogOutput", "", 15},
        EnumMember<P>{P::Register, "Register", "", 16},
        EnumMember<P>{P::Command, "Command", "", 17},
    };
};

}  // namespace kelvane::fields

namespace kelvane::py {

template <>
struct EnumPy<hmi::DataPortVariants> {
    static EnumOptions options() { return {}; }
};

KV_DECLARE_CLASS(hmi::DataPortGeneric)

}  // namespace kelvane::py

namespace kelvane::hmi::py {

// Adds _DataPortVariants and DataPort, in that order.
bool register_port_classes(PyObject* module);
// A DataPort holding (readable, writable, port), added under the port's name.
bool add_const_data_port_generic_to_module(PyObject* module, DataPortVariants port, bool readable, bool writable);
// The eighteen port constants in port order.
bool register_port_constants(PyObject* module);

// HmiDriver.read: a new HmiHandle, or nullptr with the Python error set.
PyObject* read_py(HmiDriver& driver, const DataPortGeneric& port, uint64_t index, uint64_t count);
// HmiDriver.write (check_writable) and HmiDriver.write_unsafe.
PyObject* write_py(HmiDriver& driver, const DataPortGeneric& port, uint64_t index, PyObject* value,
                   bool check_writable);

}  // namespace kelvane::hmi::py
