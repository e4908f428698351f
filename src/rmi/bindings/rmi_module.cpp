// The rmi submodule: driver and handles, commands, communication packets, instructions,
// member records, envelopes and software options, in this order.
#include "rmi/bindings/rmi_module.hpp"

namespace kelvane::rmi::py {

bool fill_rmi_module(PyObject*) { return true; }

}  // namespace kelvane::rmi::py
