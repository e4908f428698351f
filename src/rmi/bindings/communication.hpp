// Python classes of the communication packets and of their two families.
#pragma once

#include "py/records.hpp"
#include "rmi/bindings/packet_methods.hpp"
#include "rmi/proto/communication.hpp"

namespace kelvane::py {

KV_DECLARE_CLASS(rmi::FrcConnect)
KV_DECLARE_CLASS(rmi::FrcDisconnect)
KV_DECLARE_CLASS(rmi::FrcConnectResponse)
KV_DECLARE_CLASS(rmi::FrcDisconnectResponse)
KV_DECLARE_CLASS(rmi::FrcTerminateResponse)
KV_DECLARE_CLASS(rmi::FrcSystemFaultResponse)

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// Adds the communication block to the rmi submodule in its fixed order.
bool register_communication(PyObject* module);

}  // namespace kelvane::rmi::py
