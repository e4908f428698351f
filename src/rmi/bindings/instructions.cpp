// Python side of the instruction family hook: two classes without objects, registered nowhere.
#include "rmi/bindings/instructions.hpp"

#include "rmi/bindings/packets.hpp"

namespace kelvane::py {

PyTypeObject* ClassDef<rmi::Instruction>::build() { return valueless_class<rmi::Instruction>("Instruction"); }

PyTypeObject* ClassDef<rmi::InstructionResponse>::build() {
    return valueless_class<rmi::InstructionResponse>("InstructionResponse");
}

}  // namespace kelvane::py

namespace kelvane::rmi::py {

bool register_instructions(PyObject*) { return true; }

}  // namespace kelvane::rmi::py
