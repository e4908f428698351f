// The hmi submodule's filling.
#pragma once

#include "py/core.hpp"

namespace kelvane::hmi::py {

// Adds the hmi items in their table order: HmiDriver, _DataPortVariants, DataPort, HmiHandle, then the
// eighteen data-port constants.
bool fill_hmi_module(PyObject* module);

}  // namespace kelvane::hmi::py
