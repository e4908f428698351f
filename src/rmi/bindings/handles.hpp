// Python classes RmiHandle and RmiHandleQueue: waitable results of RMI requests, typed through the reply
// class.
#pragma once

#include "py/convert.hpp"
#include "rmi/driver.hpp"

namespace kelvane::rmi::py {

// What an RmiHandle object holds: the shared handle and the reply class whose from_response_packet makes the
// typed reply.
struct PyRmiHandle {
    RmiResponseHandle handle;
    kelvane::py::Ref reply_class;
};

// What an RmiHandleQueue object holds; the reply class is set by the first push and kept for the queue's
// life.
struct PyRmiHandleQueue {
    RmiQueueGeneric<ResponsePacket> queue;
    kelvane::py::Ref reply_class;
};

// A new RmiHandle object; `reply_class` is borrowed.
PyObject* new_rmi_handle(RmiResponseHandle handle, PyObject* reply_class);

// Adds RmiHandle and RmiHandleQueue to the rmi submodule.
bool register_handles(PyObject* module);

}  // namespace kelvane::rmi::py

namespace kelvane::py {

template <>
struct ClassDef<rmi::py::PyRmiHandle> {
    static PyTypeObject* build();
};

template <>
struct ClassDef<rmi::py::PyRmiHandleQueue> {
    static PyTypeObject* build();
};

}  // namespace kelvane::py
