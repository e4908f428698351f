// The rmi submodule: its items in their fixed order.
#pragma once

#include "py/core.hpp"

namespace kelvane::rmi::py {

bool fill_rmi_module(PyObject* module);

}  // namespace kelvane::rmi::py
