// The one place where an RmiError becomes a Python exception.
#pragma once

#include "py/core.hpp"
#include "rmi/errors.hpp"

namespace kelvane::rmi::py {

// Sets the built-in exception for `error` (UnicodeDecodeError, OSError, ConnectionError or RuntimeError)
// and returns nullptr, for `return raise_rmi_error(e);` from a binding.
std::nullptr_t raise_rmi_error(const RmiError& error);

}  // namespace kelvane::rmi::py
