// The strict reply reader of the packet families, written once: the family key's tag picks the
// packet, whose record is then read from the same object (or, for the internally tagged
// families, also from the array form [tag, fields...]).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.hpp"
#include "common/record_json.hpp"
#include "rmi/proto/packet_family.hpp"

namespace kelvane::rmi::family {

// What an internally tagged family (commands, instructions) says of itself in its errors.
struct InternallyTagged {
    std::string_view key;          // the family key: "Command"
    std::string_view union_name;   // "CommandResponse", in "internally tagged enum CommandResponse"
    json::Error (*empty_array)();  // the refusal of [], which has no tag
};

namespace detail {

// The kind a tag selects: one of the family's packet names or, where `indices` allows, a
// variant index below the number of kinds. Any other value is no variant identifier.
template <class V>
std::expected<std::size_t, json::Error> resolve_tag(const json::Value& tag, bool indices) {
    constexpr std::size_t n = std::variant_size_v<V>;
    if (tag.is_string()) {
        const std::string& name = tag.get_string();
        for (std::size_t i = 0; i < n; ++i)
            if (kPacketNames<V>[i] == name) return i;
        return std::unexpected(json::unknown_variant(name, kPacketNames<V>));
    }
    if (indices && tag.kind() == json::Kind::U64) {
        if (tag.get_u64() < n) return static_cast<std::size_t>(tag.get_u64());
        return std::unexpected(json::invalid_value(tag, "variant index 0 <= i < " + std::to_string(n)));
    }
    return std::unexpected(json::invalid_type(tag, "variant identifier"));
}

// The kind named by the object's one `key` member; every tag check comes before any field
// check. With `at_once` each tag is resolved where it stands, so a bad first tag is reported
// before a repeated one (and variant indices are taken); otherwise the whole object is walked
// for the one tag before its value is looked at.
template <class V>
std::expected<std::size_t, json::Error> object_kind(const json::Value& v, std::string_view key,
                                                    bool at_once) {
    const json::Value* tag = nullptr;
    std::size_t kind = 0;
    for (const auto& [name, value] : v.get_object()) {
        if (name != key) continue;
        if (tag != nullptr) return std::unexpected(json::duplicate_field(key));
        tag = &value;
        if (!at_once) continue;
        auto k = resolve_tag<V>(value, true);
        if (!k) return k;
        kind = *k;
    }
    if (tag == nullptr) return std::unexpected(json::missing_field(key));
    if (at_once) return kind;
    return resolve_tag<V>(*tag, false);
}

// Reads the record of kind I into union U: from the object's members (the tag is no key of the
// record, so it is skipped like any unknown key; a closed record takes no other member) or from
// the array's elements after the tag.
template <class U, std::size_t I>
std::expected<U, json::Error> read_kind(const json::Value& v, std::string_view key) {
    using V = decltype(U::v);
    using R = std::variant_alternative_t<I, V>;
    if (v.is_array()) {
        auto r = record_json::read_record_elements<R>(std::span(v.get_array()).subspan(1));
        if (!r) return std::unexpected(std::move(r.error()));
        return U{V(std::in_place_index<I>, std::move(*r))};
    }
    if constexpr (closed<R>()) {
        for (const auto& member : v.get_object())
            if (member.first != key) return std::unexpected(json::unknown_field(member.first, {}));
        return U{V(std::in_place_index<I>)};
    } else {
        auto r = record_json::read_record<R>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return U{V(std::in_place_index<I>, std::move(*r))};
    }
}

template <class U>
using KindReader = std::expected<U, json::Error> (*)(const json::Value&, std::string_view);

template <class U, std::size_t... I>
constexpr std::array<KindReader<U>, sizeof...(I)> kind_readers(std::index_sequence<I...>) {
    return {&read_kind<U, I>...};
}

template <class U>
inline constexpr auto kKindReaders =
    kind_readers<U>(std::make_index_sequence<std::variant_size_v<decltype(U::v)>>{});

}  // namespace detail

// Reads one reply of union U from a parsed value: an object that holds `family_key` exactly
// once (anywhere among its members) naming one of the family's packets; the packet's members
// are then read from the same object in any order, keys it does not know skipped (none allowed
// for a closed record), each known key at most once, values checked against their types and
// widths. Arrays and variant indices are refused. The error texts are the JSON reader's own.
template <class U>
std::expected<U, json::Error> read(const json::Value& v, std::string_view family_key) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a tagged packet object"));
    auto kind = detail::object_kind<decltype(U::v)>(v, family_key, false);
    if (!kind) return std::unexpected(std::move(kind.error()));
    return detail::kKindReaders<U>[*kind](v, family_key);
}

// Reads one reply of an internally tagged union U: the object form as above, but each tag
// resolved as soon as it is met and a variant index taken as a tag too; or the array form,
// whose first element is the tag and whose other elements are the record's fields in table
// order.
template <class U>
std::expected<U, json::Error> read_internally_tagged(const json::Value& v, const InternallyTagged& form) {
    using V = decltype(U::v);
    std::expected<std::size_t, json::Error> kind;
    if (v.is_array()) {
        const auto& items = v.get_array();
        if (items.empty()) return std::unexpected(form.empty_array());
        kind = detail::resolve_tag<V>(items.front(), true);
    } else if (v.is_object()) {
        kind = detail::object_kind<V>(v, form.key, true);
    } else {
        return std::unexpected(
            json::invalid_type(v, "internally tagged enum " + std::string(form.union_name)));
    }
    if (!kind) return std::unexpected(std::move(kind.error()));
    return detail::kKindReaders<U>[*kind](v, form.key);
}

}  // namespace kelvane::rmi::family
