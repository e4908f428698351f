// Settling rules of RMI response handles.
#include "rmi/handle_state.hpp"

namespace kelvane::rmi {

ReplyVerdict classify_reply(std::string_view packet_name, uint32_t error_id, std::string_view expected_name) {
    // Checked before the error number, so a terminate or fault reply wins over it; an
    // FRC_ReadError carrying error_id 7 goes on to the name check.
    if (packet_name == "FRC_Terminate" || packet_name == "FRC_SystemFault") return ReplyVerdict::SystemFault;
    if (error_id != 0 && packet_name != "FRC_ReadError") return ReplyVerdict::ControllerError;
    if (packet_name != expected_name) return ReplyVerdict::Mismatched;
    return ReplyVerdict::Accepted;
}

}  // namespace kelvane::rmi
