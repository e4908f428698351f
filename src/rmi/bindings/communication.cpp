// Python classes of the communication packets: three constructible without arguments, the
// other replies only read; and their registration with the Communication /
// CommunicationResponse family unions.
#include "rmi/bindings/communication.hpp"

#include "py/module_fill.hpp"
#include "rmi/bindings/packet_methods.hpp"

namespace kelvane::py {

namespace {

// "FrcConnect()": the records without members that Python may build.
template <class R>
PyTypeObject* constructible() {
    return build_packet_class<R>(constructible_spec<R>());
}

template <class R>
PyTypeObject* read_only() {
    RecordSpec<R> spec;
    spec.writable = false;
    return build_packet_class<R>(std::move(spec));
}

}  // namespace

PyTypeObject* ClassDef<rmi::FrcConnect>::build() { return constructible<rmi::FrcConnect>(); }
PyTypeObject* ClassDef<rmi::FrcDisconnect>::build() { return constructible<rmi::FrcDisconnect>(); }
PyTypeObject* ClassDef<rmi::FrcTerminateResponse>::build() {
    return constructible<rmi::FrcTerminateResponse>();
}
PyTypeObject* ClassDef<rmi::FrcConnectResponse>::build() { return read_only<rmi::FrcConnectResponse>(); }
PyTypeObject* ClassDef<rmi::FrcDisconnectResponse>::build() {
    return read_only<rmi::FrcDisconnectResponse>();
}
PyTypeObject* ClassDef<rmi::FrcSystemFaultResponse>::build() {
    return read_only<rmi::FrcSystemFaultResponse>();
}

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// The two request and reply pairs, then the two notices.
bool register_communication(PyObject* module) {
    return kelvane::py::add_request_pairs<std::tuple<FrcConnect, FrcDisconnect>>(module) &&
           kelvane::py::add_record_classes<FrcTerminateResponse, FrcSystemFaultResponse>(module) &&
           kelvane::py::add_union_classes<Communication, CommunicationResponse>(module);
}

}  // namespace kelvane::rmi::py
