// Python classes of the RMI commands: the 42 request and reply record classes, the Command
// and CommandResponse unions with their variant classes, and their registration.
#pragma once

#include "py/records.hpp"
#include "rmi/bindings/packet_methods.hpp"
#include "rmi/bindings/member_structs.hpp"
#include "rmi/proto/commands.hpp"

namespace kelvane::py {

// Builds the class of one request or reply record from its field table (commands.cpp
// instantiates it for all 42 records).
template <class R>
PyTypeObject* build_command_record_class();

// One class per request and reply record. build() is defined here so that other files
// may ask for a command class: GCC 12 takes an out-of-line member of this constrained
// partial specialization for an internal one and refuses its use elsewhere.
template <class R>
    requires rmi::CommandRecord<R>
struct ClassDef<R> {
    static PyTypeObject* build() { return build_command_record_class<R>(); }
};

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// Adds the 21 pairs (each request class followed by its reply class, requests in
// descending byte order of their names), then Command and CommandResponse.
bool register_commands(PyObject* rmi_module);

}  // namespace kelvane::rmi::py
