// The instruction family of the RMI envelopes. Until the instructions themselves are built
// it holds no packet: neither type has a value, so no envelope can carry one and the reply
// reader never matches. Filling it in means giving both types a variant of instruction
// records (as Command has) and keeping the members below.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/json.hpp"

namespace kelvane::rmi {

struct Instruction {
    Instruction() = delete;

    std::string_view packet_name() const;
    // Appends "Instruction" with the packet name, "SequenceID" (null while unnumbered),
    // then the instruction's members.
    void write_members(json::Value& obj) const;
    // The send path numbers its own copy of every instruction it sends.
    void set_sequence_id(uint32_t id);
};

struct InstructionResponse {
    InstructionResponse() = delete;

    std::string_view packet_name() const;
    uint32_t error_id() const;
    // Appends "Instruction" with the packet name, "ErrorID" and "SequenceID".
    void write_members(json::Value& obj) const;
    // Reads one reply line's parsed value; fails on everything for now.
    static std::expected<InstructionResponse, json::Error> from_json(const json::Value& v);
};

}  // namespace kelvane::rmi
