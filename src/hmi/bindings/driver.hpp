// Python class HmiDriver.
#pragma once

#include <memory>

#include "hmi/driver.hpp"
#include "py/types.hpp"

namespace kelvane::hmi::py {

// What an HmiDriver object holds; the driver is not movable (its runner shares its atomics).
struct PyHmiDriver {
    std::unique_ptr<HmiDriver> driver;
};

// Adds HmiDriver to the hmi submodule.
bool register_driver(PyObject* module);

}  // namespace kelvane::hmi::py

namespace kelvane::py {

template <>
struct ClassDef<hmi::py::PyHmiDriver> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py
