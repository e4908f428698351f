// The RMI envelopes: names, JSON objects in both renderings, and the reply-line reader.
#include "rmi/packets.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/record_json.hpp"
#include "common/record_text.hpp"
#include "rmi/proto/packet_family.hpp"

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

namespace {

// Kind I of family U read from the members after the tag. A record's keys never name a family:
// were one to, the tree reader could match the object as another family first.
template <class U, std::size_t I>
std::optional<ResponsePacket> direct_kind(record_text::Cursor& c) {
    using V = decltype(U::v);
    using R = std::variant_alternative_t<I, V>;
    static_assert(!record_text::has_key<R>("Communication") && !record_text::has_key<R>("Command") &&
                  !record_text::has_key<R>("Instruction"));
    R r{};
    if (!record_text::read_members(c, r, true)) return std::nullopt;
    return ResponsePacket{U{V(std::in_place_index<I>, std::move(r))}};
}

template <class U>
using DirectKind = std::optional<ResponsePacket> (*)(record_text::Cursor&);

template <class U, std::size_t... I>
constexpr std::array<DirectKind<U>, sizeof...(I)> direct_kinds(std::index_sequence<I...>) {
    return {&direct_kind<U, I>...};
}

// The kind of family U that the tag names, read from the rest of the object.
template <class U>
std::optional<ResponsePacket> direct_family(record_text::Cursor& c, std::string_view tag) {
    using V = decltype(U::v);
    static constexpr auto kinds = direct_kinds<U>(std::make_index_sequence<std::variant_size_v<V>>{});
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (family::kPacketNames<V>[i] == tag) return kinds[i](c);
    return std::nullopt;
}

}  // namespace

std::optional<ResponsePacket> ResponsePacket::from_json_direct(std::string_view line) {
    record_text::Cursor c{line};
    std::string_view key;
    std::string_view tag;
    if (!c.eat('{') || !record_text::quoted(c, key) || !c.eat(':') || !record_text::quoted(c, tag))
        return std::nullopt;
    std::optional<ResponsePacket> reply;
    if (key == "Command")
        reply = direct_family<CommandResponse>(c, tag);
    else if (key == "Instruction")
        reply = direct_family<InstructionResponse>(c, tag);
    else if (key == "Communication")
        reply = direct_family<CommunicationResponse>(c, tag);
    if (!reply || c.skip_space() >= 0) return std::nullopt;
    return reply;
}

std::expected<ResponsePacket, json::Error> ResponsePacket::from_json(std::string_view line) {
    if (auto reply = from_json_direct(line)) return std::move(*reply);
    return from_json_tree(line);
}

std::expected<ResponsePacket, json::Error> ResponsePacket::from_json_tree(std::string_view line) {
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
