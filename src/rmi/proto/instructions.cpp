// Instruction unions: packet names, sequence numbers, JSON objects and the strict reply reader,
// all driven by the records' field tables.
#include "rmi/proto/instructions.hpp"

#include "common/record_json.hpp"
#include "rmi/proto/packet_family.hpp"
#include "rmi/proto/packet_reader.hpp"

namespace kelvane::rmi {

namespace {

using json::Error;
using json::Value;

// The member naming the packet in every request and reply object, and the tag key the reply reader
// looks up.
constexpr std::string_view kFamilyKey = "Instruction";

// The array form holds exactly the tag and the two numbers.
constexpr family::InternallyTagged kReplyForm{kFamilyKey, "InstructionResponse",
                                              [] { return json::invalid_length(0, "tuple of 3 elements"); }};

}  // namespace

std::string_view Instruction::packet_name() const {
    return family::packet_name(v);
}

// Every request record declares its own sequence_id, so one generic visitor reads it whichever of
// the sixteen is held.
uint32_t Instruction::sequence_id() const {
    return std::visit([](const auto& r) { return r.sequence_id; }, v);
}

void Instruction::set_sequence_id(uint32_t id) {
    std::visit([id](auto& r) { r.sequence_id = id; }, v);
}

// The fixed members come first, then the record's table fields; an id of 0 is written as null, so
// 0 gives "SequenceID":null and 7 gives 7.
void Instruction::write_members(Value& obj) const {
    obj.push(std::string(kFamilyKey), Value(packet_name()));
    const uint32_t id = sequence_id();
    obj.push("SequenceID", id == 0 ? Value(nullptr) : Value(id));
    std::visit([&](const auto& r) { record_json::write_fields(r, obj); }, v);
}

Value Instruction::to_json() const {
    return family::object_of(*this);
}

std::string_view InstructionResponse::packet_name() const {
    return family::packet_name(v);
}

// All sixteen reply alternatives are InstructionReply records, so every one has an error_id and no
// default case is needed.
uint32_t InstructionResponse::error_id() const {
    return std::visit([](const auto& r) { return r.error_id; }, v);
}

uint32_t InstructionResponse::sequence_id() const {
    return std::visit([](const auto& r) { return r.sequence_id; }, v);
}

void InstructionResponse::write_members(Value& obj) const {
    family::write_members(v, kFamilyKey, obj);
}

Value InstructionResponse::to_json() const {
    return family::object_of(*this);
}

std::expected<InstructionResponse, Error> InstructionResponse::from_json(const Value& v) {
    // The reply form supplies the tag key, the reply class name and the error for arrays that are
    // not three elements long.
    return family::read_internally_tagged<InstructionResponse>(v, kReplyForm);
}

}  // namespace kelvane::rmi
