// The filling order of the root module and its submodules, and the one way items are added.
#pragma once

#include "py/core.hpp"

namespace kelvane::py {

// Fills the freshly created root module; false with a Python error set on failure.
bool fill_module(PyObject* root);

// Appends `name` to the module's __all__ (created on first use), then sets the attribute.
// A null `value` means its creation failed: returns false with that error kept.
bool add_item(PyObject* module, const char* name, Ref value);

// Adds a bound class under its own name.
bool add_class(PyObject* module, const char* name, PyTypeObject* type);

}  // namespace kelvane::py
