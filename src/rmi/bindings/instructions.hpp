// Python classes of the RMI instructions: the 32 request and reply record classes, the
// Instruction and InstructionResponse unions with their variant classes, and their registration.
#pragma once

#include "py/records.hpp"
#include "rmi/bindings/packet_methods.hpp"
#include "rmi/bindings/member_structs.hpp"
#include "rmi/proto/instructions.hpp"

namespace kelvane::py {

// Builds the class of one request or reply record from its field table (instructions.cpp
// instantiates it for all 32 records).
template <class R>
PyTypeObject* build_instruction_record_class();

// One class per request and reply record; build() is defined here for the reason given beside
// the command classes (GCC 12 and out-of-line members of constrained partial specializations).
template <class R>
requires rmi::InstructionRecord<R>
struct ClassDef<R> {
    static PyTypeObject* build() { return build_instruction_record_class<R>(); }
};

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// Adds the 16 pairs (each request class followed by its reply class, requests in descending
// byte order of their names), then Instruction and InstructionResponse.
bool register_instructions(PyObject* rmi_module);

}  // namespace kelvane::rmi::py
