// One description per record: field tables and enumeration tables that drive the
// JSON writer and reader, the pretty text, and the Python classes of every record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kelvane::fields {

enum Flags : unsigned {
    kNone = 0,
    // bool member written as the text "ON" when true and left out when false.
    kOnFlag = 1u << 0,
    // record member whose own members are written flat into the owner's object.
    kFlatten = 1u << 1,
    // no Python attribute for this member.
    kNoAttr = 1u << 2,
    // Python attribute readable only.
    kReadOnly = 1u << 3,
};

// One member of a record: Python attribute name, wire key, pointer to member, flags.
// std::optional<T> members are optional: left out of the JSON when empty, may be
// missing when read, None in Python.
template <class R, class T>
struct Field {
    using record_type = R;
    using value_type = T;
    std::string_view attr;
    std::string_view key;
    T R::* member;
    unsigned flags = kNone;

    constexpr const T& get(const R& r) const { return r.*member; }
    constexpr T& get(R& r) const { return r.*member; }
    constexpr bool has(unsigned f) const { return (flags & f) != 0; }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view attr, std::string_view key, T R::* member, unsigned flags = kNone) {
    return Field<R, T>{attr, key, member, flags};
}

// Specialise for each record type:
//   template <> struct Record<Position> {
//       static constexpr std::string_view name = "Position";      // Python class name
//       static constexpr auto fields = std::make_tuple(field("x", "X", &Position::x), ...);
//   };
// Packet records add `static constexpr std::string_view packet = "FRC_ReadDIN";`.
template <class R>
struct Record;

template <class R>
concept IsRecord = requires { Record<R>::fields; };

template <class R, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... fl) { (f(fl), ...); }, Record<R>::fields);
}

template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

// Enumerations: one table per enum, members in declaration order.
template <class E>
struct EnumMember {
    E value;
    std::string_view py_name;  // class attribute and repr suffix ("MMSec")
    std::string_view json;     // JSON text ("mmSec"); empty when written as its code
    int64_t code;              // int(member)
};

//   template <> struct Enum<SpeedType> {
//       static constexpr std::string_view name = "SpeedType";
//       static constexpr std::array members = {EnumMember<SpeedType>{...}, ...};
//       static constexpr bool json_integer = false;  // optional: true writes the code
//   };
template <class E>
struct Enum;

template <class E>
concept IsEnum = requires { Enum<E>::members; };

template <class E>
constexpr const EnumMember<E>* enum_member(E v) {
    for (const auto& m : Enum<E>::members)
        if (m.value == v) return &m;
    return nullptr;
}

template <class E>
constexpr bool enum_json_integer() {
    if constexpr (requires { Enum<E>::json_integer; })
        return Enum<E>::json_integer;
    else
        return false;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

}  // namespace kelvane::fields
