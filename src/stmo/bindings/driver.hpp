// Python classes of the Stream Motion driver: StmoStats, StreamMotionDriver, StmoControlLoop, StmoHandle.
#pragma once

#include "py/core.hpp"

namespace kelvane::stmo::py {

// Adds StmoStats, StreamMotionDriver, StmoControlLoop and StmoHandle, in this order.
bool register_driver(PyObject* module);

}  // namespace kelvane::stmo::py
