// Generic parts of a packet family (a tagged union of table-described packet records): the
// held packet's name, its JSON members after the family key and the family's packet names.
#pragma once

#include <array>
#include <string>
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

// The family member's own object: the members write_members appends, in a new object.
template <class F>
json::Value object_of(const F& f) {
    json::Value obj = json::Value::object();
    f.write_members(obj);
    return obj;
}

namespace detail {

template <class V, std::size_t... I>
constexpr auto names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{
        fields::Record<std::variant_alternative_t<I, V>>::packet...};
}

}  // namespace detail

// The packet names of the family's records in variant order: what a name tag must equal, and
// the list an unknown name's error gives.
template <class V>
inline constexpr auto kPacketNames = detail::names<V>(std::make_index_sequence<std::variant_size_v<V>>{});

}  // namespace kelvane::rmi::family
