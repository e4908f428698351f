// The stmo submodule: packet classes, then the limit classes, in their fixed order.
#include "stmo/bindings/stmo_module.hpp"

#include "stmo/bindings/limits.hpp"
#include "stmo/bindings/packets.hpp"

namespace kelvane::stmo::py {

bool fill_stmo_module(PyObject* module) { return register_packets(module) && register_limits(module); }

}  // namespace kelvane::stmo::py
