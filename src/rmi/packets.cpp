// The RMI envelopes: names, JSON objects in both renderings, and the reply-line reader.
#include "rmi/packets.hpp"

#include <optional>
#include <type_traits>

#include "common/record_json.hpp"

namespace kelvane::rmi {

namespace {

// Runs `f` on the held family; the Never family has no values, so it is never visited.
template <class Env, class F>
auto visit_family(const Env& env, F&& f) {
    return std::visit(
        [&](const auto& family) {
            using T = std::remove_cvref_t<decltype(family)>;
            if constexpr (std::is_same_v<T, NeverPacket>) {
                std::unreachable();
                return f(std::get<0>(env.v));
            } else {
                return f(family);
            }
        },
        env.v);
}

template <class Env>
json::Value object_of(const Env& env) {
    json::Value obj = json::Value::object();
    visit_family(env, [&](const auto& family) { family.write_members(obj); });
    return obj;
}

}  // namespace

std::string_view SendPacket::packet_name() const {
    return visit_family(*this, [](const auto& family) { return family.packet_name(); });
}

json::Value SendPacket::to_json() const { return object_of(*this); }

std::string SendPacket::to_json_pretty() const { return json::write_pretty(object_of(*this)); }

std::optional<std::string_view> SendPacket::non_finite_key() const {
    return visit_family(*this, [](const auto& family) {
        return std::visit([](const auto& record) { return record_json::first_non_finite(record); }, family.v);
    });
}

void SendPacket::set_sequence_id(uint32_t id) {
    if (auto* instruction = std::get_if<Instruction>(&v)) instruction->set_sequence_id(id);
}

std::string_view ResponsePacket::packet_name() const {
    return visit_family(*this, [](const auto& family) { return family.packet_name(); });
}

uint32_t ResponsePacket::error_id() const {
    return visit_family(*this, [](const auto& family) { return family.error_id(); });
}

json::Value ResponsePacket::to_json() const { return object_of(*this); }

std::string ResponsePacket::to_json_pretty() const { return json::write_pretty(object_of(*this)); }

std::expected<ResponsePacket, json::Error> ResponsePacket::from_json(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json::Value& value = parsed->value;
    // A family reads an object only when the object holds its key, so an object's keys tell which families
    // can match at all; the others are not tried. Their order stays: communication, command, instruction.
    bool may_be[3] = {true, true, true};
    if (value.is_object()) {
        may_be[0] = may_be[1] = may_be[2] = false;
        for (const auto& member : value.get_object()) {
            const std::string& key = member.first;
            if (key == "Communication") {
                may_be[0] = true;
            } else if (key == "Command") {
                may_be[1] = true;
            } else if (key == "Instruction") {
                may_be[2] = true;
            }
        }
    }
    // Each family's own complaint is dropped: only "no family" reaches the caller.
    std::optional<ResponsePacket> matched;
    if (may_be[0]) {
        if (auto r = CommunicationResponse::from_json(value)) matched.emplace(ResponsePacket{std::move(*r)});
    }
    if (!matched && may_be[1]) {
        if (auto c = CommandResponse::from_json(value)) matched.emplace(ResponsePacket{std::move(*c)});
    }
    if (!matched && may_be[2]) {
        if (auto i = InstructionResponse::from_json(value)) matched.emplace(ResponsePacket{std::move(*i)});
    }
    if (!matched) return std::unexpected(json::custom(std::string(kNoFamilyMatched)));
    if (auto end = json::expect_end(line, parsed->end); !end) return std::unexpected(std::move(end.error()));
    return std::move(*matched);
}

}  // namespace kelvane::rmi
