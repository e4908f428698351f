// The one place where a StreamMotionError becomes a Python exception.
#pragma once

#include "py/core.hpp"
#include "stmo/errors.hpp"

namespace kelvane::stmo::py {

// TimeoutError "Timeout", OSError "I/O Error: ..." (one argument), or Exception
// "StreamMotionError: {text}" for every other kind. Always returns nullptr.
std::nullptr_t raise_stmo_error(const StreamMotionError& error);

}  // namespace kelvane::stmo::py
