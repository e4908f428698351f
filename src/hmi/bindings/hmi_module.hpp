// The hmi submodule's filling.
#pragma once

#include "py/core.hpp"

namespace kelvane::hmi::py {

// Adds the hmi classes in their table order: HmiDriver, then HmiHandle.
bool fill_hmi_module(PyObject* module);

}  // namespace kelvane::hmi::py
