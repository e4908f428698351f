// Reads a table-described record straight from its object text, without a JSON tree, for the
// texts that are written in the plain way: keys and string values without escapes and in
// ASCII, every member one the record knows and none repeated, nested records as objects.
// Anything else is declined (no error of its own), and the caller reads the text with the
// tree reader instead. What is accepted gives exactly what the tree reader gives: integer
// members are taken only as plain integers within their type's range, and every other scalar
// becomes the json::Value the tree reader makes (numbers through its own number reader) and
// goes through the same field conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/fields.hpp"
#include "common/json.hpp"
#include "common/record_json.hpp"

namespace kelvane::record_text {

// A position in one text.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    // The byte at the position, or -1 at the end.
    int peek() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
    // The JSON whitespace set, as the tree reader skips it.
    int skip_space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
        return peek();
    }
    bool eat(char c) {
        if (skip_space() != static_cast<unsigned char>(c)) return false;
        ++i;
        return true;
    }
};

// The body of a string after its opening quote, when it holds only printable ASCII and no
// escape: its bytes are then its value. Leaves the cursor after the closing quote.
inline bool plain_string(Cursor& c, std::string_view& out) {
    const std::size_t start = c.i;
    const std::size_t end = c.s.find('"', start);
    if (end == std::string_view::npos) return false;
    bool plain = true;
    for (std::size_t i = start; i < end; ++i) {
        const auto b = static_cast<unsigned char>(c.s[i]);
        plain &= b >= 0x20 && b <= 0x7F && b != '\\';
    }
    if (!plain) return false;
    out = c.s.substr(start, end - start);
    c.i = end + 1;
    return true;
}

// An integer member written as a plain integer of at most 18 digits, which the tree reader
// makes an exact 64-bit integer of, then takes when it lies in T's range. Every other text
// ("-0", fractions, exponents, leading zeros, longer numbers, values out of range) is
// declined: the tree reader refuses or converts those itself.
template <class T>
bool plain_integer(Cursor& c, T& out) {
    std::size_t i = c.i;
    const std::size_t size = c.s.size();
    const bool negative = i < size && c.s[i] == '-';
    if (negative) ++i;
    const std::size_t start = i;
    std::uint64_t n = 0;
    while (i < size && i - start < 18 && c.s[i] >= '0' && c.s[i] <= '9')
        n = n * 10 + static_cast<std::uint64_t>(c.s[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || (digits > 1 && c.s[start] == '0')) return false;
    if (i < size && ((c.s[i] >= '0' && c.s[i] <= '9') || c.s[i] == '.' || c.s[i] == 'e' || c.s[i] == 'E'))
        return false;
    if (!negative) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(n);
    } else if constexpr (std::is_signed_v<T>) {
        const auto v = -static_cast<std::int64_t>(n);
        if (n == 0 || v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
        out = static_cast<T>(v);
    } else {
        return false;
    }
    c.i = i;
    return true;
}

// A quoted key or string value (whitespace before it skipped), as plain_string reads it.
inline bool quoted(Cursor& c, std::string_view& out) {
    if (c.skip_space() != '"') return false;
    ++c.i;
    return plain_string(c, out);
}

// One scalar value other than a number as the tree reader makes it: null, true, false, a plain
// string.
inline bool scalar(Cursor& c, json::Value& out) {
    const int ch = c.skip_space();
    const auto literal = [&](std::string_view word) {
        if (c.s.substr(c.i, word.size()) != word) return false;
        c.i += word.size();
        return true;
    };
    switch (ch) {
        case '"': {
            ++c.i;
            std::string_view text;
            if (!plain_string(c, text)) return false;
            out = json::Value(text);
            return true;
        }
        case 'n':
            if (!literal("null")) return false;
            out = json::Value();
            return true;
        case 't':
            if (!literal("true")) return false;
            out = json::Value(true);
            return true;
        case 'f':
            if (!literal("false")) return false;
            out = json::Value(false);
            return true;
        default:
            return false;
    }
}

template <fields::IsRecord R>
bool read_members(Cursor& c, R& r, bool after_member);

namespace detail {

template <class T>
struct unwrap {
    using type = T;
};
template <class T>
struct unwrap<std::optional<T>> {
    using type = T;
};

// Member I of R's table from the value at the cursor (whitespace before it skipped).
template <class R, std::size_t I>
bool read_field(Cursor& c, R& r) {
    constexpr const auto& f = std::get<I>(fields::Record<R>::fields);
    using T = record_json::detail::field_value_t<decltype(f)>;
    using Inner = typename unwrap<T>::type;
    if constexpr (fields::IsRecord<Inner>) {
        // A record member reads only an object here; its other forms go to the tree reader.
        if (!c.eat('{')) return false;
        Inner sub{};
        if (!read_members(c, sub, false)) return false;
        f.get(r) = std::move(sub);
        return true;
    } else {
        const int ch = c.skip_space();
        if (ch == '-' || (ch >= '0' && ch <= '9')) {
            if constexpr (std::is_integral_v<Inner> && !std::is_same_v<Inner, bool>) {
                Inner n{};
                if (!plain_integer(c, n)) return false;
                f.get(r) = n;
                return true;
            } else {
                // The tree reader's own number reader and field conversion.
                auto number = json::parse_number(c.s, c.i);
                if (!number) return false;
                c.i = number->end;
                return record_json::detail::read_one(f, r, number->value).has_value();
            }
        }
        json::Value v;
        if (!scalar(c, v)) return false;
        return record_json::detail::read_one(f, r, v).has_value();
    }
}

template <class R>
using FieldReader = bool (*)(Cursor&, R&);

template <class R, std::size_t... I>
constexpr std::array<FieldReader<R>, sizeof...(I)> field_readers(std::index_sequence<I...>) {
    return {&read_field<R, I>...};
}

template <class R>
inline constexpr auto kFieldReaders = field_readers<R>(std::make_index_sequence<fields::field_count<R>()>{});

// The tree reader's own table of the members: their keys, and which it may go without.
template <class R>
inline constexpr auto kMembers = record_json::detail::struct_fields<R>();

// The fields the tree reader requires.
template <class R>
inline constexpr std::uint64_t kRequired = [] {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < kMembers<R>.size(); ++i)
        if (!kMembers<R>[i].optional) mask |= std::uint64_t{1} << i;
    return mask;
}();

// The field whose key the quoted key at the cursor (whitespace before it skipped) is, trying
// field `first` before the others; the field count when it is none, which includes every key
// with an escape. The table's keys are plain, so bytes equal to one between the quotes are that
// key. Leaves the cursor after the closing quote of a key found.
template <class R>
std::size_t key_index(Cursor& c, std::size_t first) {
    constexpr std::size_t n = fields::field_count<R>();
    if (c.skip_space() != '"') return n;
    const char* const text = c.s.data() + c.i + 1;
    const std::size_t size = c.s.size() - c.i - 1;
    const auto is = [&](std::size_t index) {
        const std::string_view key = kMembers<R>[index].key;
        return size > key.size() && text[key.size()] == '"' && std::memcmp(text, key.data(), key.size()) == 0;
    };
    std::size_t index = first;
    if (first >= n || !is(first)) {
        index = 0;
        while (index < n && !is(index)) ++index;
    }
    if (index < n) c.i += kMembers<R>[index].key.size() + 2;
    return index;
}

}  // namespace detail

// Whether R's table has a member with this key.
template <fields::IsRecord R>
constexpr bool has_key(std::string_view key) {
    for (const json::StructField& m : detail::kMembers<R>)
        if (m.key == key) return true;
    return false;
}

// The members of R's object up to and including its closing brace, the cursor after the
// opening brace (or, with `after_member`, after a member the caller read itself). False
// declines: a key R does not know, a key met twice, a required key missing, a value the
// field does not take, anything that is not plain JSON syntax.
template <fields::IsRecord R>
bool read_members(Cursor& c, R& r, bool after_member) {
    constexpr std::size_t n = fields::field_count<R>();
    static_assert(n <= 64, "taken fields are kept in one 64-bit mask");
    std::uint64_t taken = 0;
    std::size_t next = 0;  // members mostly come in table order: the field looked at first
    for (;;) {
        int ch = c.skip_space();
        if (ch == '}') {
            ++c.i;
            break;
        }
        if (after_member) {
            if (ch != ',') return false;
            ++c.i;
        }
        const std::size_t index = detail::key_index<R>(c, next);
        if (index == n || !c.eat(':')) return false;
        next = index + 1;
        const std::uint64_t bit = std::uint64_t{1} << index;
        if ((taken & bit) != 0) return false;
        taken |= bit;
        if (!detail::kFieldReaders<R>[index](c, r)) return false;
        after_member = true;
    }
    return (taken & detail::kRequired<R>) == detail::kRequired<R>;
}

}  // namespace kelvane::record_text
