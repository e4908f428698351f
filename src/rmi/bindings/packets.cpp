// Python view of the RMI envelopes: the two base classes with their family classes.
#include "rmi/bindings/packets.hpp"

#include "py/module_fill.hpp"
#include "rmi/bindings/commands.hpp"
#include "rmi/bindings/communication.hpp"
#include "rmi/bindings/instructions.hpp"

namespace kelvane::py {

// SendPacket and ResponsePacket use the same four variant names, so Python sees family classes
// with matching names on the send side and the reply side.
UnionSpec<rmi::SendPacket> UnionPy<rmi::SendPacket>::spec() {
    UnionSpec<rmi::SendPacket> s;
    s.name = "SendPacket";
    s.variant_names = {"Communication", "Command", "Instruction", "Never"};
    return s;
}

UnionSpec<rmi::ResponsePacket> UnionPy<rmi::ResponsePacket>::spec() {
    UnionSpec<rmi::ResponsePacket> s;
    s.name = "ResponsePacket";
    s.variant_names = {"Communication", "Command", "Instruction", "Never"};
    return s;
}

// spec() builds a new UnionSpec on every call and keeps no state, so every build gets the same
// name and variant list.
PyTypeObject* ClassDef<rmi::SendPacket>::build() {
    return build_union<rmi::SendPacket>(UnionPy<rmi::SendPacket>::spec());
}

PyTypeObject* ClassDef<rmi::ResponsePacket>::build() {
    return build_union<rmi::ResponsePacket>(UnionPy<rmi::ResponsePacket>::spec());
}

PyTypeObject* ClassDef<rmi::NeverPacket>::build() { return valueless_class<rmi::NeverPacket>("NeverPacket"); }

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// add_class calls are chained with &&, so if SendPacket is refused, ResponsePacket is never added.
// The false goes up to fill_rmi_module, which then stops before the options are added.
bool register_envelopes(PyObject* module) {
    using kelvane::py::add_class;
    using kelvane::py::class_of;
    return add_class(module, "SendPacket", class_of<SendPacket>()) &&
           add_class(module, "ResponsePacket", class_of<ResponsePacket>());
}

}  // namespace kelvane::rmi::py
