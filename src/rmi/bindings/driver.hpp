// Python classes RmiDriver and RmiDriverConfig.
#pragma once

#include <memory>

#include "py/convert.hpp"
#include "rmi/driver.hpp"

namespace kelvane::rmi::py {

// What an RmiDriver object holds; the driver is not movable (its runner shares its atomics).
struct PyRmiDriver {
    std::unique_ptr<RmiDriver> driver;
};

// Adds RmiDriver and RmiDriverConfig to the rmi submodule.
bool register_driver(PyObject* module);

}  // namespace kelvane::rmi::py

namespace kelvane::py {

template <>
struct ClassDef<rmi::py::PyRmiDriver> {
    static PyTypeObject* build();
};

template <>
struct ClassDef<rmi::RmiDriverConfig> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py
