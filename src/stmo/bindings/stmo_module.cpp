// The stmo submodule: packet classes first, then the classes of the later blocks as they exist.
#include "stmo/bindings/stmo_module.hpp"

#include "stmo/bindings/packets.hpp"

namespace kelvane::stmo::py {

bool fill_stmo_module(PyObject* module) { return register_packets(module); }

}  // namespace kelvane::stmo::py
