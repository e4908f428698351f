// Python class AsgInterface (read and write of one registered ASG variable) and the four registration
// methods of HmiDriver that make its objects.
#pragma once

#include <cstdint>
#include <memory>

#include "hmi/proto/asg/asg_handle.hpp"
#include "py/types.hpp"

namespace kelvane::hmi::py {

// What an AsgInterface object holds; fixed when made.
struct PyAsgInterface {
    std::shared_ptr<const asg::AsgEntry> entry;
    uint64_t count = 1;
    bool writable = true;
};

// A new AsgInterface object; nullptr with the Python error set.
PyObject* new_asg_interface(std::shared_ptr<const asg::AsgEntry> entry, uint64_t count, bool writable);

// HmiDriver methods; `self` is an HmiDriver object.
PyObject* driver_register_asg(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* driver_register_asg_array(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* driver_register_sysvar_asg(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* driver_register_sysvar_asg_array(PyObject* self, PyObject* args, PyObject* kwargs);

// Adds AsgInterface to the hmi submodule.
bool register_asg_interface(PyObject* module);

}  // namespace kelvane::hmi::py

namespace kelvane::py {

template <>
struct ClassDef<hmi::py::PyAsgInterface> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py
