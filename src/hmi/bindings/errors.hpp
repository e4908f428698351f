// The one place where an HmiError (or a system error of connecting) becomes a Python exception.
#pragma once

#include <cstddef>

#include "hmi/errors.hpp"
#include "hmi/runner.hpp"
#include "py/core.hpp"

namespace kelvane::hmi::py {

// TimeoutError "Timeout", OSError "I/O Error: ...", or Exception with the error's text. Returns nullptr.
std::nullptr_t raise_hmi_error(const HmiError& error);
// A system error of connecting raises the OSError subclass of its number; an HmiError as above.
std::nullptr_t raise_connect_error(const ConnectError& error);

}  // namespace kelvane::hmi::py
