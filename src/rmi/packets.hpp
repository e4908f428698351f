// The RMI envelopes: SendPacket around every request, ResponsePacket around every reply,
// their one JSON object, and the reader of one reply line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "rmi/proto/commands.hpp"
#include "rmi/proto/communication.hpp"
#include "rmi/proto/instructions.hpp"

namespace kelvane::rmi {

// A type without values, so that the envelopes keep their four-family shape while the
// Never family can never occur.
struct NeverPacket {
    NeverPacket() = delete;
};

struct SendPacket {
    std::variant<Communication, Command, Instruction, NeverPacket> v;

    // The text under the family key ("FRC_Connect").
    std::string_view packet_name() const;
    // The envelope's object in wire order: family key, "SequenceID" for instructions, then
    // the packet's members. Render it with json::write_compact for the wire.
    json::Value to_json() const;
    // The same object in the two-space layout of str().
    std::string to_json_pretty() const;
    // The wire key of the first number that is NaN or infinite, which both renderings write as null.
    std::optional<std::string_view> non_finite_key() const;
    // Numbers an instruction; other packets carry no number.
    void set_sequence_id(uint32_t id);
};

struct ResponsePacket {
    std::variant<CommunicationResponse, CommandResponse, InstructionResponse, NeverPacket> v;

    // The name of the request the reply answers, or of the notice.
    std::string_view packet_name() const;
    // The reply's "ErrorID" (0 for notices and for the error-reading reply).
    uint32_t error_id() const;
    json::Value to_json() const;
    std::string to_json_pretty() const;

    // Reads one reply line (its line ending removed): one JSON value, matched as a
    // communication, command or instruction reply in that order, then nothing but
    // whitespace. Safe on any bytes: errors are values with the reader's positions.
    // Plainly written replies are read by from_json_direct, all others by from_json_tree;
    // either way the result is from_json_tree's.
    static std::expected<ResponsePacket, json::Error> from_json(std::string_view line);
    // The same through a parsed JSON tree: the reader for every line.
    static std::expected<ResponsePacket, json::Error> from_json_tree(std::string_view line);
    // The reply read straight from the text when the line is one plain object whose first
    // member is the family key with a packet name and whose other members all belong to that
    // packet, each once, with values the packet takes; nothing for any other line. What it
    // gives is exactly what from_json_tree gives for the same line.
    static std::optional<ResponsePacket> from_json_direct(std::string_view line);
};

// The message of a line that no family matches.
inline constexpr std::string_view kNoFamilyMatched =
    "data did not match any variant of untagged enum ResponsePacket";

}  // namespace kelvane::rmi
