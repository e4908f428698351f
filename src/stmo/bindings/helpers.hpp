// Small pieces shared by the stmo binding files: method-pointer casts and text forms.
#pragma once

#include "py/types.hpp"

namespace kelvane::stmo::py {

using kelvane::py::varargs;

// str() of a class whose held value has display(), under a shared borrow.
template <class T>
PyObject* display_str(PyObject* self) {
    kelvane::py::SharedBorrow b(kelvane::py::borrow_flag<T>(self));
    if (!b) return nullptr;
    return kelvane::py::new_str(kelvane::py::value_of<T>(self).display());
}

}  // namespace kelvane::stmo::py
