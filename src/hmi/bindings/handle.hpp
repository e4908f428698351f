// Python class HmiHandle and the Python forms of the reply converters.
#pragma once

#include <cstdint>

#include "hmi/hmi_handle.hpp"
#include "py/types.hpp"

namespace kelvane::hmi::py {

// Turns a reply into a Python object (new reference) or raises (nullptr).
using PyConverter = PyObject* (*)(Message reply, uint16_t first, uint16_t second);

PyObject* py_caster_null(Message reply, uint16_t first, uint16_t second);
PyObject* py_caster_singular_bit(Message reply, uint16_t first, uint16_t second);
PyObject* py_caster_singular_word(Message reply, uint16_t first, uint16_t second);
PyObject* py_caster_array_bit(Message reply, uint16_t first, uint16_t second);
PyObject* py_caster_array_word(Message reply, uint16_t first, uint16_t second);

// What an HmiHandle object holds.
struct PyHmiHandle {
    HmiHandleGeneric handle;
    PyConverter converter = &py_caster_null;
    uint16_t first = 0;
    uint16_t second = 0;
};

// A new HmiHandle object; nullptr with the Python error set.
PyObject* new_hmi_handle(HmiHandleGeneric handle, PyConverter converter, uint16_t first, uint16_t second);

// Adds HmiHandle to the hmi submodule.
bool register_handle(PyObject* module);

}  // namespace kelvane::hmi::py

namespace kelvane::py {

template <>
struct ClassDef<hmi::py::PyHmiHandle> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py
