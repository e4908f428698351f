// The rmi submodule: driver and handles, commands, communication packets, instructions,
// member records, envelopes and software options, in this order.
#include "rmi/bindings/rmi_module.hpp"

#include "rmi/bindings/commands.hpp"
#include "rmi/bindings/communication.hpp"
#include "rmi/bindings/driver.hpp"
#include "rmi/bindings/handles.hpp"
#include "rmi/bindings/instructions.hpp"
#include "rmi/bindings/member_structs.hpp"
#include "rmi/bindings/options.hpp"
#include "rmi/bindings/packets.hpp"

namespace kelvane::rmi::py {

bool fill_rmi_module(PyObject* module) {
    if (!register_driver(module)) return false;
    if (!register_handles(module)) return false;
    if (!register_commands(module)) return false;
    if (!register_communication(module)) return false;
    if (!register_instructions(module)) return false;
    if (!register_member_structs(module)) return false;
    if (!register_envelopes(module)) return false;
    if (!register_options(module)) return false;
    return true;
}

}  // namespace kelvane::rmi::py
