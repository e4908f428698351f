// The stmo submodule: its classes in their fixed order.
#pragma once

#include "py/core.hpp"

namespace kelvane::stmo::py {

bool fill_stmo_module(PyObject* module);

}  // namespace kelvane::stmo::py
