// Python classes of the communication packets: three constructible without arguments, the
// other replies only read; and the Communication / CommunicationResponse families.
#include "rmi/bindings/communication.hpp"

#include "py/module_fill.hpp"
#include "rmi/bindings/packet_methods.hpp"

namespace kelvane::py {

namespace {

// "FrcConnect()": the records without members that Python may build.
template <class R>
PyTypeObject* constructible(const char* signature) {
    RecordSpec<R> spec;
    spec.signature = signature;
    spec.constructible = true;
    return build_packet_class<R>(std::move(spec));
}

template <class R>
PyTypeObject* read_only() {
    RecordSpec<R> spec;
    spec.writable = false;
    return build_packet_class<R>(std::move(spec));
}

}  // namespace

PyTypeObject* ClassDef<rmi::FrcConnect>::build() { return constructible<rmi::FrcConnect>("FrcConnect()"); }
PyTypeObject* ClassDef<rmi::FrcDisconnect>::build() {
    return constructible<rmi::FrcDisconnect>("FrcDisconnect()");
}
PyTypeObject* ClassDef<rmi::FrcTerminateResponse>::build() {
    return constructible<rmi::FrcTerminateResponse>("FrcTerminateResponse()");
}
PyTypeObject* ClassDef<rmi::FrcConnectResponse>::build() { return read_only<rmi::FrcConnectResponse>(); }
PyTypeObject* ClassDef<rmi::FrcDisconnectResponse>::build() {
    return read_only<rmi::FrcDisconnectResponse>();
}
PyTypeObject* ClassDef<rmi::FrcSystemFaultResponse>::build() {
    return read_only<rmi::FrcSystemFaultResponse>();
}

UnionSpec<rmi::Communication> UnionPy<rmi::Communication>::spec() {
    UnionSpec<rmi::Communication> s;
    s.name = "Communication";
    s.variant_names = {"FrcConnect", "FrcDisconnect"};
    s.getset = family_getsets<rmi::Communication>();
    return s;
}

UnionSpec<rmi::CommunicationResponse> UnionPy<rmi::CommunicationResponse>::spec() {
    UnionSpec<rmi::CommunicationResponse> s;
    s.name = "CommunicationResponse";
    s.variant_names = {"FrcConnect", "FrcDisconnect", "FrcTerminate", "FrcSystemFault"};
    s.getset = family_getsets<rmi::CommunicationResponse>();
    return s;
}

}  // namespace kelvane::py

namespace kelvane::rmi::py {

using kelvane::py::add_class;
using kelvane::py::class_of;

bool register_communication(PyObject* module) {
    return add_class(module, "FrcConnect", class_of<FrcConnect>()) &&
           add_class(module, "FrcConnectResponse", class_of<FrcConnectResponse>()) &&
           add_class(module, "FrcDisconnect", class_of<FrcDisconnect>()) &&
           add_class(module, "FrcDisconnectResponse", class_of<FrcDisconnectResponse>()) &&
           add_class(module, "FrcTerminateResponse", class_of<FrcTerminateResponse>()) &&
           add_class(module, "FrcSystemFaultResponse", class_of<FrcSystemFaultResponse>()) &&
           add_class(module, "Communication", class_of<Communication>()) &&
           add_class(module, "CommunicationResponse", class_of<CommunicationResponse>());
}

}  // namespace kelvane::rmi::py
