// JSON value model, strict reader with positioned error texts, compact and pretty
// writers, and typed extraction with the reader's error texts, for every RMI codec
// and the Stream Motion limits.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/float_text.hpp"

namespace kelvane::json {

// ---------------------------------------------------------------------------
// Errors

// A reader error: the message, and where the reader stopped (line from 1, column
// counted in bytes; line 0 means no position, as for errors raised on an already
// parsed value).
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}", or the message alone without position.
    std::string text() const;
    bool operator==(const Error&) const = default;
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Line and column after reading text[0, offset): lines counted from 1 at each line feed,
// the column is the number of bytes read on the current line.
Position position_at(std::string_view text, std::size_t offset);

// Gives a position-less error the position after reading text[0, offset); an error that
// already has one keeps it.
Error locate(Error e, std::string_view text, std::size_t offset);

// ---------------------------------------------------------------------------
// Values

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, F32, String, Array, Object };

// One JSON value. Numbers keep the form they were written in: an integer without fraction
// or exponent is U64, or I64 when negative; anything else (and an integer literal beyond
// 64 bits, and "-0") is F64. F32 is never produced by the reader: writers use it for
// 32-bit members, which the pretty writer prints with 32-bit digits and the compact
// writer widens to 64 bits. Object members keep document order and duplicates.
class Value {
public:
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) : data_(b) {}
    // Integers: a negative value is I64, any other U64, as the reader makes them.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
                 !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
    Value(T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                data_ = static_cast<std::int64_t>(v);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(v);
    }
    Value(double v) : data_(v) {}
    Value(float v) : data_(v) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    // U64, I64, F64 or F32.
    bool is_number() const;

    // Unchecked access: the kind must match (a mismatch throws std::bad_variant_access).
    bool get_bool() const { return std::get<bool>(data_); }
    std::uint64_t get_u64() const { return std::get<std::uint64_t>(data_); }
    std::int64_t get_i64() const { return std::get<std::int64_t>(data_); }
    double get_f64() const { return std::get<double>(data_); }
    float get_f32() const { return std::get<float>(data_); }
    const std::string& get_string() const { return std::get<std::string>(data_); }
    const Array& get_array() const { return std::get<Array>(data_); }
    Array& get_array() { return std::get<Array>(data_); }
    const Object& get_object() const { return std::get<Object>(data_); }
    Object& get_object() { return std::get<Object>(data_); }

    // The first member with this key, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const;

    // Builders: append a member (a null value becomes an empty object first) or an
    // element (a null value becomes an empty array first). Return *this for chaining.
    Value& push(std::string key, Value v);
    Value& append(Value v);

    // Byte offsets of the value in the text it was parsed from ([begin, end), zero for
    // values built in code), for readers that report where they stopped.
    std::size_t begin() const { return begin_; }
    std::size_t end() const { return end_; }
    void set_span(std::size_t begin, std::size_t end) {
        begin_ = begin;
        end_ = end;
    }

    // Same kind and same content, members in the same order; floats compare by their
    // bits (so -0.0 differs from 0.0, and a NaN equals the same NaN). Spans are ignored.
    bool operator==(const Value& other) const;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, float, std::string, Array, Object>
        data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// ---------------------------------------------------------------------------
// Reading

struct Parsed {
    Value value;
    std::size_t end = 0;  // offset just after the value; the caller applies trailing rules
};

// Parses one JSON value from the start of `text` (leading whitespace skipped). Objects
// and arrays nest at most 127 deep. Errors carry the reference texts and positions
// ("expected value at line 1 column 1", "EOF while parsing a value at line 1 column 0").
// Strings must be valid UTF-8: a string holding invalid bytes fails with "invalid unicode
// code point" at the position after its closing quote.
std::expected<Parsed, Error> parse(std::string_view text);

// The number that starts at text[offset] ("-" or a digit), read as parse() reads one there: the
// same kinds, the same conversion and the same errors. For readers that walk a text themselves.
std::expected<Parsed, Error> parse_number(std::string_view text, std::size_t offset);

// Only whitespace (space, tab, CR, LF) may follow `offset`; else "trailing characters" at
// the first other character.
std::expected<void, Error> expect_end(std::string_view text, std::size_t offset);

// parse followed by expect_end.
std::expected<Value, Error> parse_complete(std::string_view text);

// parse_complete, except that a number beyond the double range reads as an infinity of its sign instead of
// failing with "number out of range": for finding what a text names when one of its numbers is unreadable.
std::expected<Value, Error> parse_complete_saturating(std::string_view text);

// ---------------------------------------------------------------------------
// Writing

// No whitespace; F32 members widened to 64 bits; NaN and infinities as null.
void write_compact(const Value& v, std::string& out);
std::string write_compact(const Value& v);

// One member or element per line, two spaces per level, ": " after keys, closing bracket
// on its own line, "{}" and "[]" when empty, nothing after the outermost bracket; F32
// members with 32-bit digits.
void write_pretty(const Value& v, std::string& out);
std::string write_pretty(const Value& v);

// A JSON string: quotes around `s`, with `"`, `\` and U+0000..U+001F escaped (\b \t \n
// \f \r, else \u00xx); all other bytes unchanged.
void write_string(std::string_view s, std::string& out);

// ---------------------------------------------------------------------------
// Typed extraction from a parsed value. The texts are the reference reader's, without
// position: "invalid type: floating point `1.5`, expected u16", "invalid value: integer
// `70000`, expected u16", "invalid type: null, expected f32".

// How error texts name a value: "null", "boolean `true`", "integer `-5`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

Error custom(std::string message);
Error invalid_type(const Value& v, std::string_view expected);   // "invalid type: {}, expected {}"
Error invalid_value(const Value& v, std::string_view expected);  // "invalid value: {}, expected {}"
Error invalid_length(std::size_t length, std::string_view expected);  // "invalid length {}, expected {}"
Error missing_field(std::string_view key);                            // "missing field `{}`"
Error duplicate_field(std::string_view key);                          // "duplicate field `{}`"
// "unknown variant `{}`, expected one of `a`, `b`, `c`" ("`a`", "`a` or `b`" for one or
// two names; "there are no variants" for none).
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "unknown field `{}`, expected ..." in the same way ("there are no fields" for none).
Error unknown_field(std::string_view name, std::span<const std::string_view> expected);

std::expected<std::uint8_t, Error> as_u8(const Value& v);
std::expected<std::uint16_t, Error> as_u16(const Value& v);
std::expected<std::uint32_t, Error> as_u32(const Value& v);
std::expected<std::uint64_t, Error> as_u64(const Value& v);
std::expected<std::int8_t, Error> as_i8(const Value& v);
std::expected<std::int16_t, Error> as_i16(const Value& v);
std::expected<std::int32_t, Error> as_i32(const Value& v);
std::expected<std::int64_t, Error> as_i64(const Value& v);
// Any number: integers become the nearest float, doubles are narrowed with
// narrow_to_f32 (beyond the float range an infinity of the sign).
std::expected<float, Error> as_f32(const Value& v);
std::expected<double, Error> as_f64(const Value& v);
std::expected<std::string, Error> as_string(const Value& v);  // expected "a string"
std::expected<bool, Error> as_bool(const Value& v);           // expected "a boolean"

// Where the reference reader, reading text, stops when a value fails a typed read: after a
// scalar, before the "[" or "{" of a container. For locate() in readers of whole texts.
std::size_t stop_offset(const Value& v);

// ---------------------------------------------------------------------------
// Records: a struct read from an object (members in any order) or from an array
// (fields by position).

struct StructField {
    std::string_view key;
    bool optional = false;
};

// Walks an object's members once for one record.
class ObjectReader {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    explicit ObjectReader(std::span<const StructField> fields) : fields_(fields), taken_(fields.size()) {}

    // The index of the field that the member with this key fills; npos for a key the
    // record does not have (skip the member unread); "duplicate field `K`" for a field
    // already taken.
    std::expected<std::size_t, Error> take(std::string_view key);
    bool taken(std::size_t index) const { return taken_[index]; }
    // After the last member: "missing field `K`" for the first required field not taken,
    // in declaration order.
    std::expected<void, Error> finish() const;

private:
    std::span<const StructField> fields_;
    std::vector<bool> taken_;
};

// Hands out array elements as a record's fields in declaration order.
class SeqReader {
public:
    // `elements` hold the fields (a tag element already removed); `record` is the struct's
    // name, `field_count` its number of fields.
    SeqReader(std::span<const Value> elements, std::string_view record, std::size_t field_count)
        : elements_(elements), record_(record), field_count_(field_count) {}

    // The next field's element; nullptr when the elements ran out before an optional
    // field; "invalid length I, expected struct R with N elements" when they ran out before
    // a required one (I the field's index from 0).
    std::expected<const Value*, Error> next(bool optional);
    // "invalid length T, expected N elements in sequence" when elements are left over
    // (T all elements, N those handed out).
    std::expected<void, Error> finish() const;

private:
    std::span<const Value> elements_;
    std::string_view record_;
    std::size_t field_count_;
    std::size_t field_ = 0;
    std::size_t used_ = 0;
};

// "struct R with N element" / "... elements".
std::string struct_length_text(std::string_view record, std::size_t field_count);

// Fill: (std::size_t field_index, const Value& value) -> std::expected<void, Error>.
// Converting as members are met keeps the reference order of errors: the first bad or
// repeated member in document order wins, missing fields are reported last.
template <class Fill>
std::expected<void, Error> read_struct_members(const Value::Object& members, std::span<const StructField> fields,
                                               Fill&& fill) {
    ObjectReader reader(fields);
    for (const auto& [key, value] : members) {
        auto index = reader.take(key);
        if (!index) return std::unexpected(std::move(index.error()));
        if (*index == ObjectReader::npos) continue;
        if (auto r = fill(*index, value); !r) return r;
    }
    return reader.finish();
}

template <class Fill>
std::expected<void, Error> read_struct_elements(std::span<const Value> elements, std::string_view record,
                                                std::span<const StructField> fields, Fill&& fill) {
    SeqReader reader(elements, record, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto element = reader.next(fields[i].optional);
        if (!element) return std::unexpected(std::move(element.error()));
        if (*element == nullptr) continue;
        if (auto r = fill(i, **element); !r) return r;
    }
    return reader.finish();
}

// An object or an array; any other value fails with "invalid type: ..., expected struct R".
template <class Fill>
std::expected<void, Error> read_struct(const Value& v, std::string_view record, std::span<const StructField> fields,
                                       Fill&& fill) {
    if (v.is_object()) return read_struct_members(v.get_object(), fields, fill);
    if (v.is_array()) return read_struct_elements(v.get_array(), record, fields, fill);
    return std::unexpected(invalid_type(v, std::string("struct ").append(record)));
}

}  // namespace kelvane::json
