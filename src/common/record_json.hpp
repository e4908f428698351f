// JSON form of every table-described record: members in table order, absent optionals
// left out, on-flags as "ON", flattened sub-records written into the owner's object; and
// the strict reader (any order, unknown keys skipped, each field once, exact widths).
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/fields.hpp"
#include "common/json.hpp"

namespace kelvane::record_json {

using json::Error;
using json::Value;

template <class T>
struct Codec;

// ---- scalars ----

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Codec<T> {
    static Value write(T v) { return Value(v); }
    static std::expected<T, Error> read(const Value& v) {
        if constexpr (std::same_as<T, uint8_t>) return json::as_u8(v);
        else if constexpr (std::same_as<T, uint16_t>) return json::as_u16(v);
        else if constexpr (std::same_as<T, uint32_t>) return json::as_u32(v);
        else if constexpr (std::same_as<T, uint64_t>) return json::as_u64(v);
        else if constexpr (std::same_as<T, int8_t>) return json::as_i8(v);
        else if constexpr (std::same_as<T, int16_t>) return json::as_i16(v);
        else if constexpr (std::same_as<T, int32_t>) return json::as_i32(v);
        else return json::as_i64(v);
    }
};

template <>
struct Codec<bool> {
    static Value write(bool v) { return Value(v); }
    static std::expected<bool, Error> read(const Value& v) { return json::as_bool(v); }
};

// 32-bit floats travel as F32 values: the pretty writer prints 32-bit digits, the wire
// writer the 64-bit value; NaN and infinities become null in both.
template <>
struct Codec<float> {
    static Value write(float v) { return Value(v); }
    static std::expected<float, Error> read(const Value& v) { return json::as_f32(v); }
};

template <>
struct Codec<double> {
    static Value write(double v) { return Value(v); }
    static std::expected<double, Error> read(const Value& v) { return json::as_f64(v); }
};

template <>
struct Codec<std::string> {
    static Value write(const std::string& v) { return Value(v); }
    static std::expected<std::string, Error> read(const Value& v) { return json::as_string(v); }
};

// ---- enumerations: their JSON text, or their code where the table says so ----

template <fields::IsEnum E>
struct Codec<E> {
    static Value write(E v) {
        const auto* m = fields::enum_member(v);
        if (m == nullptr) return Value();
        if constexpr (fields::enum_json_integer<E>())
            return Value(m->code);
        else
            return Value(m->json);
    }
    static std::expected<E, Error> read(const Value& v) {
        if constexpr (fields::enum_json_integer<E>()) {
            auto code = json::as_i64(v);
            if (!code) return std::unexpected(code.error());
            for (const auto& m : fields::Enum<E>::members)
                if (m.code == *code) return m.value;
            return std::unexpected(json::invalid_value(v, fields::Enum<E>::name));
        } else {
            std::array<std::string_view, fields::Enum<E>::members.size()> names{};
            for (size_t i = 0; i < names.size(); ++i) names[i] = fields::Enum<E>::members[i].json;
            if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
            for (const auto& m : fields::Enum<E>::members)
                if (m.json == v.get_string()) return m.value;
            return std::unexpected(json::unknown_variant(v.get_string(), names));
        }
    }
};

// ---- records ----

// Appends the record's members to `obj` in table order.
template <fields::IsRecord R>
void write_fields(const R& r, Value& obj);

template <fields::IsRecord R>
struct Codec<R> {
    static Value write(const R& r) {
        Value obj = Value::object();
        write_fields(r, obj);
        return obj;
    }
    static std::expected<R, Error> read(const Value& v);
};

namespace detail {

template <class F>
using field_value_t = typename std::remove_cvref_t<F>::value_type;

template <class F>
constexpr bool field_is_optional() {
    return fields::is_optional_v<field_value_t<F>>;
}

template <class F, class R>
void write_one(const F& f, const R& r, Value& obj) {
    using T = field_value_t<F>;
    const T& v = f.get(r);
    if (f.has(fields::kOnFlag)) {
        if constexpr (std::same_as<T, bool>) {
            if (v) obj.push(std::string(f.key), Value("ON"));
        }
        return;
    }
    if constexpr (fields::is_optional_v<T>) {
        if (!v) return;
        using Inner = typename T::value_type;
        if constexpr (fields::IsRecord<Inner>) {
            if (f.has(fields::kFlatten)) {
                write_fields(*v, obj);
                return;
            }
        }
        obj.push(std::string(f.key), Codec<Inner>::write(*v));
    } else {
        if constexpr (fields::IsRecord<T>) {
            if (f.has(fields::kFlatten)) {
                write_fields(v, obj);
                return;
            }
        }
        obj.push(std::string(f.key), Codec<T>::write(v));
    }
}

template <class F, class R>
std::expected<void, Error> read_one(const F& f, R& r, const Value& v) {
    using T = field_value_t<F>;
    if (f.has(fields::kOnFlag)) {
        if constexpr (std::same_as<T, bool>) {
            if (!v.is_string() || v.get_string() != "ON") {
                static constexpr std::string_view on[] = {"ON"};
                if (!v.is_string()) return std::unexpected(json::invalid_type(v, "variant identifier"));
                return std::unexpected(json::unknown_variant(v.get_string(), on));
            }
            f.get(r) = true;
            return {};
        }
    }
    if constexpr (fields::is_optional_v<T>) {
        if (v.is_null()) {
            f.get(r).reset();
            return {};
        }
        auto got = Codec<typename T::value_type>::read(v);
        if (!got) return std::unexpected(got.error());
        f.get(r) = std::move(*got);
    } else {
        auto got = Codec<T>::read(v);
        if (!got) return std::unexpected(got.error());
        f.get(r) = std::move(*got);
    }
    return {};
}

template <class R>
constexpr auto struct_fields() {
    std::array<json::StructField, fields::field_count<R>()> out{};
    size_t i = 0;
    fields::for_each_field<R>([&](const auto& f) {
        out[i++] = json::StructField{f.key, field_is_optional<decltype(f)>() || f.has(fields::kOnFlag)};
    });
    return out;
}

// Reads member `index` of the table from `v`.
template <class R>
std::expected<void, Error> read_index(R& r, size_t index, const Value& v) {
    std::expected<void, Error> result{};
    size_t i = 0;
    fields::for_each_field<R>([&](const auto& f) {
        if (i++ == index) result = read_one(f, r, v);
    });
    return result;
}

}  // namespace detail

template <fields::IsRecord R>
void write_fields(const R& r, Value& obj) {
    fields::for_each_field<R>([&](const auto& f) { detail::write_one(f, r, obj); });
}

namespace detail {

// Runs one of the JSON engine's struct readers with this record's table, filling a record.
template <class R, class StructReader>
std::expected<R, Error> fill_record(StructReader&& read) {
    static const auto table = struct_fields<R>();
    R r{};
    auto ok = read(std::span<const json::StructField>(table),
                   [&](size_t index, const Value& item) { return read_index(r, index, item); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

}  // namespace detail

// Reads a record from an object (any member order, unknown keys skipped, each field at
// most once, required fields present) or from an array of its fields in table order.
template <fields::IsRecord R>
std::expected<R, Error> read_record(const Value& v) {
    return detail::fill_record<R>(
        [&](auto table, auto fill) { return json::read_struct(v, fields::Record<R>::name, table, fill); });
}

// Reads a record from array elements that hold its fields in table order, for readers whose
// array form starts with elements of their own (a tag): optional fields may be left off.
template <fields::IsRecord R>
std::expected<R, Error> read_record_elements(std::span<const Value> elements) {
    return detail::fill_record<R>([&](auto table, auto fill) {
        return json::read_struct_elements(elements, fields::Record<R>::name, table, fill);
    });
}

template <fields::IsRecord R>
std::expected<R, Error> Codec<R>::read(const Value& v) {
    return read_record<R>(v);
}

namespace detail {

template <class T>
std::optional<std::string_view> non_finite_in(const T& v, std::string_view key);

}  // namespace detail

// The wire key of the first member, in table order and looking into sub-records, that holds a NaN or an
// infinity: the writers put null there. Unset optional members are not written and not looked at.
template <fields::IsRecord R>
std::optional<std::string_view> first_non_finite(const R& r) {
    std::optional<std::string_view> found;
    fields::for_each_field<R>([&](const auto& f) {
        if (!found) found = detail::non_finite_in(f.get(r), f.key);
    });
    return found;
}

namespace detail {

template <class T>
std::optional<std::string_view> non_finite_in(const T& v, std::string_view key) {
    if constexpr (std::floating_point<T>) {
        if (!std::isfinite(v)) return key;
    } else if constexpr (fields::is_optional_v<T>) {
        if (v) return non_finite_in(*v, key);
    } else if constexpr (fields::IsRecord<T>) {
        return first_non_finite(v);
    }
    return std::nullopt;
}

}  // namespace detail

// The record alone as the outermost object, in the two-space pretty layout.
template <fields::IsRecord R>
std::string pretty_text(const R& r) {
    return json::write_pretty(Codec<R>::write(r));
}

}  // namespace kelvane::record_json
