// Command unions: packet names, error numbers, JSON objects and the strict reply reader,
// all driven by the records' field tables.
#include "rmi/proto/commands.hpp"

#include <span>

#include "common/record_json.hpp"
#include "rmi/proto/packet_family.hpp"

namespace kelvane::rmi {

namespace {

using json::Error;
using json::Value;
using ReplyVariant = decltype(CommandResponse::v);

template <class V, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> packet_names(std::index_sequence<I...>) {
    return {fields::Record<std::variant_alternative_t<I, V>>::packet...};
}

// The tag selects a reply kind by packet name or by variant index.
std::expected<std::size_t, Error> resolve_tag(const Value& tag) {
    if (tag.is_string()) {
        const std::string& name = tag.get_string();
        for (std::size_t i = 0; i < kReplyPacketNames.size(); ++i)
            if (kReplyPacketNames[i] == name) return i;
        return std::unexpected(json::unknown_variant(name, kReplyPacketNames));
    }
    if (tag.kind() == json::Kind::U64) {
        if (tag.get_u64() < kCommandKinds) return static_cast<std::size_t>(tag.get_u64());
        return std::unexpected(json::invalid_value(tag, "variant index 0 <= i < 21"));
    }
    return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

// Reads the record of kind I: from the whole object (the tag member is no key of the
// record, so it is skipped like any unknown key) or from the elements after the tag.
template <std::size_t I>
std::expected<CommandResponse, Error> read_kind(const Value& v) {
    using R = std::variant_alternative_t<I, ReplyVariant>;
    auto r = v.is_array() ? record_json::read_record_elements<R>(std::span(v.get_array()).subspan(1))
                          : record_json::read_record<R>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return CommandResponse{ReplyVariant(std::in_place_index<I>, std::move(*r))};
}

using KindReader = std::expected<CommandResponse, Error> (*)(const Value&);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> kind_readers(std::index_sequence<I...>) {
    return {&read_kind<I>...};
}

constexpr auto kKindReaders = kind_readers(std::make_index_sequence<kCommandKinds>{});

}  // namespace

const std::array<std::string_view, kCommandKinds> kReplyPacketNames =
    packet_names<ReplyVariant>(std::make_index_sequence<kCommandKinds>{});

std::string_view Command::packet_name() const {
    return family::packet_name(v);
}

void Command::write_members(Value& obj) const {
    family::write_members(v, "Command", obj);
}

Value Command::to_json() const {
    Value obj = Value::object();
    write_members(obj);
    return obj;
}

std::string_view CommandResponse::packet_name() const {
    return family::packet_name(v);
}

uint32_t CommandResponse::error_id() const {
    return std::visit(
        [](const auto& r) -> uint32_t {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, FrcReadErrorResponse>)
                return 0;
            else
                return r.error_id;
        },
        v);
}

void CommandResponse::write_members(Value& obj) const {
    family::write_members(v, "Command", obj);
}

Value CommandResponse::to_json() const {
    Value obj = Value::object();
    write_members(obj);
    return obj;
}

std::expected<CommandResponse, Error> CommandResponse::from_json(const Value& v) {
    if (v.is_array()) {
        const auto& items = v.get_array();
        if (items.empty()) return std::unexpected(json::missing_field("Command"));
        auto kind = resolve_tag(items.front());
        if (!kind) return std::unexpected(std::move(kind.error()));
        return kKindReaders[*kind](v);
    }
    if (!v.is_object())
        return std::unexpected(json::invalid_type(v, "internally tagged enum CommandResponse"));

    // Every tag check comes before any field check.
    std::optional<std::size_t> kind;
    for (const auto& [key, value] : v.get_object()) {
        if (key != "Command") continue;
        if (kind) return std::unexpected(json::duplicate_field("Command"));
        auto k = resolve_tag(value);
        if (!k) return std::unexpected(std::move(k.error()));
        kind = *k;
    }
    if (!kind) return std::unexpected(json::missing_field("Command"));
    return kKindReaders[*kind](v);
}

}  // namespace kelvane::rmi
