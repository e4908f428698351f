// The filling order of the root module and its submodules.
#pragma once

#include "py/core.hpp"

namespace kelvane::py {

// Fills the freshly created root module; false with a Python error set on failure.
bool fill_module(PyObject* root);

}  // namespace kelvane::py
