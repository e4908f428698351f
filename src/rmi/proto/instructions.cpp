// Instruction unions: packet names, sequence numbers, JSON objects and the strict reply reader,
// all driven by the records' field tables.
#include "rmi/proto/instructions.hpp"

#include <span>
#include <utility>

#include "common/record_json.hpp"
#include "rmi/proto/packet_family.hpp"

namespace kelvane::rmi {

namespace {

using json::Error;
using json::Value;
using ReplyVariant = decltype(InstructionResponse::v);

constexpr std::string_view kFamilyKey = "Instruction";

// The tag selects a reply kind by packet name or by kind index.
std::expected<std::size_t, Error> resolve_tag(const Value& tag) {
    if (tag.is_string()) {
        const std::string& name = tag.get_string();
        for (std::size_t i = 0; i < kInstructionPacketNames.size(); ++i)
            if (kInstructionPacketNames[i] == name) return i;
        return std::unexpected(json::unknown_variant(name, kInstructionPacketNames));
    }
    if (tag.kind() == json::Kind::U64) {
        if (tag.get_u64() < kInstructionKinds) return static_cast<std::size_t>(tag.get_u64());
        return std::unexpected(json::invalid_value(tag, "variant index 0 <= i < 16"));
    }
    return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

// Reads the two numbers of kind I: from the whole object (the tag is no field of the record, so
// it is skipped like any unknown key) or from the two elements after the tag.
template <std::size_t I>
std::expected<InstructionResponse, Error> read_kind(const Value& v) {
    using R = std::variant_alternative_t<I, ReplyVariant>;
    auto r = v.is_array() ? record_json::read_record_elements<R>(std::span(v.get_array()).subspan(1))
                          : record_json::read_record<R>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return InstructionResponse{ReplyVariant(std::in_place_index<I>, *r)};
}

using KindReader = std::expected<InstructionResponse, Error> (*)(const Value&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> kind_readers(std::index_sequence<I...>) {
    return {&read_kind<I>...};
}

constexpr auto kKindReaders = kind_readers(std::make_index_sequence<kInstructionKinds>{});

}  // namespace

std::string_view Instruction::packet_name() const {
    return family::packet_name(v);
}

uint32_t Instruction::sequence_id() const {
    return std::visit([](const auto& r) { return r.sequence_id; }, v);
}

void Instruction::set_sequence_id(uint32_t id) {
    std::visit([id](auto& r) { r.sequence_id = id; }, v);
}

void Instruction::write_members(Value& obj) const {
    obj.push(std::string(kFamilyKey), Value(packet_name()));
    const uint32_t id = sequence_id();
    obj.push("SequenceID", id == 0 ? Value(nullptr) : Value(id));
    std::visit([&](const auto& r) { record_json::write_fields(r, obj); }, v);
}

Value Instruction::to_json() const {
    Value obj = Value::object();
    write_members(obj);
    return obj;
}

std::string_view InstructionResponse::packet_name() const {
    return family::packet_name(v);
}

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
    Value obj = Value::object();
    write_members(obj);
    return obj;
}

std::expected<InstructionResponse, Error> InstructionResponse::from_json(const Value& v) {
    if (v.is_array()) {
        const auto& items = v.get_array();
        if (items.empty()) return std::unexpected(json::invalid_length(0, "tuple of 3 elements"));
        auto kind = resolve_tag(items.front());
        if (!kind) return std::unexpected(std::move(kind.error()));
        return kKindReaders[*kind](v);
    }
    if (!v.is_object())
        return std::unexpected(json::invalid_type(v, "internally tagged enum InstructionResponse"));

    // Every tag check comes before any field check.
    std::optional<std::size_t> kind;
    for (const auto& [key, value] : v.get_object()) {
        if (key != kFamilyKey) continue;
        if (kind) return std::unexpected(json::duplicate_field(kFamilyKey));
        auto k = resolve_tag(value);
        if (!k) return std::unexpected(std::move(k.error()));
        kind = *k;
    }
    if (!kind) return std::unexpected(json::missing_field(kFamilyKey));
    return kKindReaders[*kind](v);
}

}  // namespace kelvane::rmi
