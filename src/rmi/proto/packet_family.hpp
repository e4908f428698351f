// Generic parts of a packet family (a tagged union of table-described packet records): the
// held packet's name, its JSON members after the family key, and the strict reply reader.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/fields.hpp"
#include "common/json.hpp"
#include "common/record_json.hpp"

namespace kelvane::rmi::family {

// A packet record: a field table with `packet`, the name under the family key.
template <class R>
concept Packet = fields::IsRecord<R> && requires { fields::Record<R>::packet; };

// A record whose table says `closed = true` takes no member besides its family key: a reply
// that carries any other member is not of that kind.
template <class R>
constexpr bool closed() {
    if constexpr (requires { fields::Record<R>::closed; })
        return fields::Record<R>::closed;
    else
        return false;
}

template <class V>
std::string_view packet_name(const V& v) {
    return std::visit([](const auto& r) { return fields::Record<std::remove_cvref_t<decltype(r)>>::packet; },
                      v);
}

// The family key holding the packet name, then the record's members in table order.
template <class V>
void write_members(const V& v, std::string_view family_key, json::Value& obj) {
    obj.push(std::string(family_key), json::Value(packet_name(v)));
    std::visit([&](const auto& r) { record_json::write_fields(r, obj); }, v);
}

namespace detail {

template <class V, std::size_t... I>
constexpr auto names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        fields::Record<std::variant_alternative_t<I, V>>::packet...};
}

template <class V, std::size_t I>
std::expected<V, json::Error> read_alternative(const json::Value& v, std::string_view family_key) {
    using R = std::variant_alternative_t<I, V>;
    if constexpr (closed<R>()) {
        for (const auto& member : v.get_object())
            if (member.first != family_key) return std::unexpected(json::unknown_field(member.first, {}));
        return V(std::in_place_index<I>);
    } else {
        auto r = record_json::read_record<R>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return V(std::in_place_index<I>, std::move(*r));
    }
}

template <class V, std::size_t... I>
std::expected<V, json::Error> read_named(std::string_view name, const json::Value& v,
                                         std::string_view family_key, std::index_sequence<I...>) {
    std::optional<std::expected<V, json::Error>> result;
    ((result.has_value() || name != fields::Record<std::variant_alternative_t<I, V>>::packet
          ? void()
          : void(result.emplace(read_alternative<V, I>(v, family_key)))),
     ...);
    return std::move(*result);
}

}  // namespace detail

// Reads one reply of the family from a parsed value: an object that holds `family_key`
// exactly once (anywhere among its members) naming one of the family's packets; the
// packet's members are then read from the same object in any order, keys it does not know
// skipped (none allowed for a closed record), each known key at most once, values checked
// against their types and widths. The error texts are the JSON reader's own.
template <class V>
std::expected<V, json::Error> read(const json::Value& v, std::string_view family_key) {
    constexpr std::size_t n = std::variant_size_v<V>;
    static constexpr auto kNames = detail::names<V>(std::make_index_sequence<n>{});
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a tagged packet object"));
    const json::Value* tag = nullptr;
    for (const auto& [key, value] : v.get_object()) {
        if (key != family_key) continue;
        if (tag != nullptr) return std::unexpected(json::duplicate_field(family_key));
        tag = &value;
    }
    if (tag == nullptr) return std::unexpected(json::missing_field(family_key));
    if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
    const std::string& name = tag->get_string();
    for (std::string_view known : kNames) {
        if (known == name) return detail::read_named<V>(name, v, family_key, std::make_index_sequence<n>{});
    }
    return std::unexpected(json::unknown_variant(name, kNames));
}

}  // namespace kelvane::rmi::family
