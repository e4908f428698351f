// Python view of the RMI envelopes: SendPacket and ResponsePacket with their four family
// classes each, and the valueless NeverPacket class.
#pragma once

#include "py/unions.hpp"
#include "rmi/packets.hpp"

namespace kelvane::py {

template <>
struct UnionPy<rmi::SendPacket> {
    static UnionSpec<rmi::SendPacket> spec();
};

template <>
struct UnionPy<rmi::ResponsePacket> {
    static UnionSpec<rmi::ResponsePacket> spec();
};

// Built where the family classes are known; everyone else only converts.
template <>
struct ClassDef<rmi::SendPacket> {
    static PyTypeObject* build();
};

template <>
struct ClassDef<rmi::ResponsePacket> {
    static PyTypeObject* build();
};

// No object of it can exist: it has no constructor and is added to no module.
template <>
struct ClassDef<rmi::NeverPacket> {
    static PyTypeObject* build();
};

// A final class that no object can belong to (no constructor, no attributes), for types
// without values such as NeverPacket.
template <class T>
PyTypeObject* valueless_class(const char* name) {
    TypeSpec ts;
    ts.name = name;
    ts.doc_none = true;
    ts.basicsize = sizeof(Object<T>);
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<T>)}};
    return build_type(std::move(ts));
}

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// Adds SendPacket and ResponsePacket to the rmi submodule.
bool register_envelopes(PyObject* module);

}  // namespace kelvane::rmi::py
