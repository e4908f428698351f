// Python classes of the RMI member records and enumerations.
#pragma once

#include "py/enums.hpp"
#include "py/records.hpp"
#include "rmi/proto/member_structs.hpp"

namespace kelvane::py {

// The member enumerations: repr and str "Class.Member", identity equality and hash.
template <class E>
    requires std::same_as<E, rmi::SpeedType> || std::same_as<E, rmi::TermType> || std::same_as<E, rmi::LcbType> ||
             std::same_as<E, rmi::PortType> || std::same_as<E, rmi::OnOff> ||
             std::same_as<E, rmi::PalletizingMode> || std::same_as<E, rmi::ApplicationType>
struct EnumPy<E> {
    static EnumOptions options() { return {}; }
};

KV_DECLARE_CLASS(rmi::Position)
KV_DECLARE_CLASS(rmi::Configuration)
KV_DECLARE_CLASS(rmi::FrameData)
KV_DECLARE_CLASS(rmi::JointAngles)
KV_DECLARE_CLASS(rmi::LocalConditionBlock)
KV_DECLARE_CLASS(rmi::OffsetRegisterNumbers)

}  // namespace kelvane::py

namespace kelvane::rmi::py {

// Adds the member block to the rmi submodule in its fixed order.
bool register_member_structs(PyObject* module);

}  // namespace kelvane::rmi::py
