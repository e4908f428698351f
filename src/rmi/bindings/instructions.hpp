// Python side of the instruction family hook: until the instructions are built, Instruction
// and InstructionResponse are plain classes that no object can belong to, so the
// envelopes' Instruction families refuse every argument. They become union classes
// (UnionPy, as Command has) when the family is filled in.
#pragma once

#include "py/types.hpp"
#include "rmi/proto/instructions.hpp"

namespace kelvane::py {

template <>
struct ClassDef<rmi::Instruction> {
    static PyTypeObject* build();
};

template <>
struct ClassDef<rmi::InstructionResponse> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// Adds the instruction classes to the rmi submodule; there are none yet.
bool register_instructions(PyObject* module);

}  // namespace kelvane::rmi::py
