// The rmi submodule: driver and handles, commands, communication packets, instructions,
// member records, envelopes and software options, in this order.
#include "rmi/bindings/rmi_module.hpp"

#include "rmi/bindings/commands.hpp"
#include "rmi/bindings/member_structs.hpp"

namespace kelvane::rmi::py {

bool fill_rmi_module(PyObject* module) {
    if (!register_commands(module)) return false;
    if (!register_member_structs(module)) return false;
    return true;
}

}  // namespace kelvane::rmi::py
