// The stmo submodule: packet classes, limit classes, then the driver classes, in their fixed order.
#include "stmo/bindings/stmo_module.hpp"

#include "stmo/bindings/driver.hpp"
#include "stmo/bindings/limits.hpp"
#include "stmo/bindings/packets.hpp"

namespace kelvane::stmo::py {

bool fill_stmo_module(PyObject* module) {
    return register_packets(module) && register_limits(module) && register_driver(module);
}

}  // namespace kelvane::stmo::py
