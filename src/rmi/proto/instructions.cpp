// The instruction family hook: no instruction exists yet, so nothing here is ever reached
// except the reader, which refuses every reply.
#include "rmi/proto/instructions.hpp"

namespace kelvane::rmi {

std::string_view Instruction::packet_name() const { return {}; }
void Instruction::write_members(json::Value&) const {}
void Instruction::set_sequence_id(uint32_t) {}

std::string_view InstructionResponse::packet_name() const { return {}; }
uint32_t InstructionResponse::error_id() const { return 0; }
void InstructionResponse::write_members(json::Value&) const {}

std::expected<InstructionResponse, json::Error> InstructionResponse::from_json(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a tagged packet object"));
    const json::Value* tag = v.find("Instruction");
    if (tag == nullptr) return std::unexpected(json::missing_field("Instruction"));
    if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
    return std::unexpected(json::unknown_variant(tag->get_string(), {}));
}

}  // namespace kelvane::rmi
