// JSON reader, writers and typed extraction; the reader's texts and positions follow the
// strict reference reader that controllers and users compare against, byte for byte.
#include "common/json.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kelvane::json {

// ---------------------------------------------------------------------------
// Errors

std::string Error::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Position position_at(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::string_view read = text.substr(0, offset);
    Position p;
    std::size_t last_lf = read.rfind('\n');
    std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    p.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.begin() + line_start, '\n'));
    p.column = offset - line_start;
    return p;
}

// A position that is already set is kept, so the place where the first failure was found survives
// any later locate().
Error locate(Error e, std::string_view text, std::size_t offset) {
    if (e.line != 0) return e;
    Position p = position_at(text, offset);
    e.line = p.line;
    e.column = p.column;
    return e;
}

// ---------------------------------------------------------------------------
// Values

bool Value::is_number() const {
    Kind k = kind();
    return k == Kind::U64 || k == Kind::I64 || k == Kind::F64 || k == Kind::F32;
}

// A linear search in stored order, so with duplicate keys the first match wins. A value that is
// not an object gives null.
const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : get_object())
        if (k == key) return &v;
    return nullptr;
}

// A null value becomes an empty object first. Any other kind goes straight to get_object().
Value& Value::push(std::string key, Value v) {
    if (is_null()) data_ = Object{};
    get_object().emplace_back(std::move(key), std::move(v));
    return *this;
}

// A null value becomes an empty array first. Any other kind goes straight to get_array().
Value& Value::append(Value v) {
    if (is_null()) data_ = Array{};
    get_array().push_back(std::move(v));
    return *this;
}

bool Value::operator==(const Value& other) const {
    // Values of different kinds are never equal, so U64 1 and F64 1.0 differ.
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return get_bool() == other.get_bool();
        case Kind::U64:
            return get_u64() == other.get_u64();
        case Kind::I64:
            return get_i64() == other.get_i64();
        case Kind::F64:
            // Floats compare by their bits: a NaN equals a NaN with the same bits, and 0.0 differs
            // from -0.0.
            return std::bit_cast<std::uint64_t>(get_f64()) == std::bit_cast<std::uint64_t>(other.get_f64());
        case Kind::F32:
            return std::bit_cast<std::uint32_t>(get_f32()) == std::bit_cast<std::uint32_t>(other.get_f32());
        case Kind::String:
            return get_string() == other.get_string();
        case Kind::Array:
            return get_array() == other.get_array();
        case Kind::Object:
            return get_object() == other.get_object();
    }
    // Reached only for a kind outside the enumerators.
    return false;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The 127 levels the reference reader allows; the 128th "[" or "{" fails.
constexpr int kDepthBudget = 128;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Gives the value of one hex digit in either case, and -1 for any other byte.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as one to four bytes chosen by its range. Here U+00E9 becomes 0xC3 0xA9.
// escape() passes no lone surrogate and nothing above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}


// Whether a JSON number text (already checked for syntax) is at least 1 in magnitude:
// decides overflow from underflow when the conversion is out of range.
bool magnitude_at_least_one(std::string_view num) {
    // Traces the number as 0.d... times 10^(point + exp). For "0.05", point becomes -1 and the
    // result is false. For "12e-1", point 2 plus exponent -1 is 1, so the result is true. For
    // "1e-1", 1 - 1 = 0, so the result is false.
    std::size_t i = 0;
    if (i < num.size() && num[i] == '-') ++i;
    // Position of the first non-zero digit relative to the decimal point:
    // value = 0.d... * 10^point.
    long long point = 0;
    bool found = false;
    long long int_digits = 0;
    // Leading zeros before the first non-zero digit are not counted as integer digits.
    for (; i < num.size() && is_digit(num[i]); ++i) {
        if (!found && num[i] != '0') found = true;
        if (found) ++int_digits;
    }
    point = int_digits;
    if (i < num.size() && num[i] == '.') {
        ++i;
        for (; i < num.size() && is_digit(num[i]); ++i) {
            // Once a non-zero digit has been seen, later fraction digits no longer move the point.
            if (found) continue;
            if (num[i] == '0')
                --point;
            else
                found = true;
        }
    }
    // A significand of all zeros is zero, which is never at least one.
    if (!found) return false;
    long long exp = 0;
    if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
        ++i;
        bool neg = false;
        // The syntax was checked already, so a digit follows 'e' and its optional sign, and
        // reading num[i] here stays inside the text.
        if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
        // The cap at 2^40 keeps exp * 10 far from overflowing long long on long digit runs, and
        // the sign of point + exp still comes out right.
        for (; i < num.size(); ++i) exp = std::min(exp * 10 + (num[i] - '0'), 1LL << 40);
        if (neg) exp = -exp;
    }
    return point + exp > 0;
}

// A recursive-descent reader over one view, with `i_` as the byte offset that each step advances.
// On failure a method stores one Error through fail() or fail_peek() and returns false, and each
// caller returns false at once, so the first failure is the one reported. Positions are located
// against the whole text, so parse_number can start partway through it.
class Parser {
public:
    explicit Parser(std::string_view text, std::size_t offset = 0, bool saturate = false)
        : s_(text), i_(offset), saturate_(saturate) {}

    bool value(Value& out);
    bool number(Value& out);
    std::size_t offset() const { return i_; }
    Error take_error() { return std::move(error_); }

private:
    // -1 marks the end of the text. Bytes are read as unsigned, so 0xFF is never mistaken for the
    // end.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

    int skip_whitespace() {
        while (i_ < s_.size() && is_space(static_cast<unsigned char>(s_[i_]))) ++i_;
        return peek();
    }

    // The position after what has been read.
    bool fail(std::string_view message) {
        error_ = locate(Error{std::string(message)}, s_, i_);
        return false;
    }
    // The position of the byte being looked at (or of the last byte at the end).
    bool fail_peek(std::string_view message) {
        // Passing i_ + 1 makes the column the 1-based place of the byte at i_. At the end the
        // offset is clamped, so an EOF error points at the last byte.
        error_ = locate(Error{std::string(message)}, s_, std::min(s_.size(), i_ + 1));
        return false;
    }

    bool ident(std::string_view rest);
    bool exponent(bool& zero_result, bool& huge_result, bool significand_zero);
    bool string(std::string& out);
    bool escape(std::string& out);
    bool hex4(std::uint32_t& out);
    bool array(Value& out);
    bool object(Value& out);

    std::string_view s_;
    std::size_t i_ = 0;
    // Decreased for each nesting level entered and restored on leaving.
    int depth_budget_ = kDepthBudget;
    bool saturate_ = false;  // a number beyond the double range reads as an infinity instead of failing
    Error error_;
};

bool Parser::value(Value& out) {
    int c = skip_whitespace();
    // The text ended where a value had to begin.
    if (c < 0) return fail_peek(kEofValue);
    // Where the value starts, after any whitespace; it becomes the value's span together with i_
    // at the end.
    std::size_t begin = i_;
    bool ok;
    switch (c) {
        case 'n':
            ++i_;
            // The first letter chose the literal, and ident() checks the rest: "nul" fails with
            // EOF and "nulx" with expected ident.
            ok = ident("ull");
            if (ok) out = Value();
            break;
        case 't':
            ++i_;
            ok = ident("rue");
            if (ok) out = Value(true);
            break;
        case 'f':
            ++i_;
            ok = ident("alse");
            if (ok) out = Value(false);
            break;
        case '"': {
            ++i_;
            std::string str;
            ok = string(str);
            if (ok) out = Value(std::move(str));
            break;
        }
        case '[':
        case '{':
            // Checked before descending: the input comes from the network.
            if (--depth_budget_ == 0) return fail_peek(kRecursionLimit);
            ++i_;
            ok = c == '[' ? array(out) : object(out);
            // Restored whether or not the nested read succeeded.
            ++depth_budget_;
            break;
        default:
            if (c == '-' || is_digit(c)) {
                ok = number(out);
                break;
            }
            // No other byte can begin a value.
            return fail_peek(kExpectedValue);
    }
    if (!ok) return false;
    out.set_span(begin, i_);
    return true;
}

bool Parser::ident(std::string_view rest) {
    for (char expected : rest) {
        // Each byte is consumed before the comparison, so the error is placed just after the byte
        // that did not match.
        if (i_ >= s_.size()) return fail(kEofValue);
        if (s_[i_++] != expected) return fail(kExpectedIdent);
    }
    return true;
}

// The exponent after 'e' or 'E' (i_ at the letter). An exponent beyond 32 bits fails
// with "number out of range" right after its overflowing digit when the value would be
// huge (saturating: gives an infinity), and gives zero when it would be tiny.
bool Parser::exponent(bool& zero_result, bool& huge_result, bool significand_zero) {
    // Steps past the letter and takes an optional sign. At least one digit must follow.
    ++i_;
    bool positive = true;
    if (int c = peek(); c == '+' || c == '-') {
        positive = c == '+';
        ++i_;
    }
    // Nothing after "e" or "e-" is an EOF error, and a non-digit there is an invalid number.
    if (i_ >= s_.size()) return fail(kEofValue);
    int c = static_cast<unsigned char>(s_[i_++]);
    if (!is_digit(c)) return fail(kInvalidNumber);
    std::int32_t exp = c - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    while (is_digit(peek())) {
        int digit = s_[i_++] - '0';
        // The check fires just before the 32-bit exponent would overflow. In 1e2147483648 the last
        // digit 8 is above 7, so it fires there. A non-zero significand with a positive exponent
        // counts as huge. A negative exponent or an all-zero significand gives zero.
        if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
            const bool huge = !significand_zero && positive;
            // Without saturation the failure is placed just after the overflowing digit. In the
            // other cases the remaining digits are skipped, so the number's span ends after all of
            // them.
            if (huge && !saturate_) return fail(kNumberOutOfRange);
            while (is_digit(peek())) ++i_;
            (huge ? huge_result : zero_result) = true;
            return true;
        }
        exp = exp * 10 + digit;
    }
    return true;
}

// Checks the syntax while it collects the integer digits. A number with no fraction and no
// exponent becomes U64 or I64, or a double when it does not fit. Every other number is converted
// from its whole text by from_chars.
bool Parser::number(Value& out) {
    const std::size_t start = i_;
    bool positive = true;
    // A byte exists at i_ here: value() has peeked it, and parse_number() checks it before
    // calling.
    if (s_[i_] == '-') {
        positive = false;
        ++i_;
    }
    if (i_ >= s_.size()) return fail(kEofValue);
    int c = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t significand = 0;
    bool fits = true;  // the integer digits fit in 64 bits
    if (c == '0') {
        // A leading zero must stand alone, so "01" fails at the second digit.
        if (is_digit(peek())) return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        while (is_digit(peek())) {
            auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
            // Digits beyond 64 bits are no longer added but are still consumed, and the number is
            // then read as a float from its text. 18446744073709551615 fits, but
            // 18446744073709551616 fails the check on its last digit, 6 > 5.
            if (fits && significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) fits = false;
            if (fits) significand = significand * 10 + digit;
            ++i_;
        }
    } else {
        // A "-" that is not followed by a digit.
        return fail(kInvalidNumber);
    }

    bool is_float = !fits;
    // Records whether any significand digit is non-zero; an integer part too big for 64 bits
    // certainly is. exponent() uses it so that 0e99999999999 reads as zero and not as huge.
    bool any_nonzero = significand != 0 || !fits;
    if (peek() == '.') {
        is_float = true;
        ++i_;
        // A point must be followed by a digit: "1." at the end is an EOF error and "1.x" is an
        // invalid number.
        if (!is_digit(peek())) return peek() < 0 ? fail_peek(kEofValue) : fail_peek(kInvalidNumber);
        while (is_digit(peek())) {
            if (s_[i_] != '0') any_nonzero = true;
            ++i_;
        }
    }
    bool zero_result = false;
    bool huge_result = false;
    if (int e = peek(); e == 'e' || e == 'E') {
        is_float = true;
        if (!exponent(zero_result, huge_result, !any_nonzero)) return false;
    }

    if (!is_float) {
        // A plain non-negative integer is a U64 for every value that fits.
        if (positive) {
            out = Value(significand);
        } else if (significand == 0) {
            out = Value(-0.0);  // "-0" is the float negative zero
        } else if (significand <= (std::uint64_t{1} << 63)) {
            out = Value(static_cast<std::int64_t>(0 - significand));
        } else {
            // A negative integer below the int64 range becomes a double.
            out = Value(-static_cast<double>(significand));
        }
        return true;
    }
    // The exponent overflowed toward a tiny value, so the result is a signed zero and from_chars
    // is not called.
    if (zero_result) {
        out = Value(positive ? 0.0 : -0.0);
        return true;
    }
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (huge_result) {
        out = Value(positive ? kInfinity : -kInfinity);
        return true;
    }
    // The whole number text, sign included, is converted in one call.
    std::string_view text = s_.substr(start, i_ - start);
    double d = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
    bool huge = false;
    // Out of range means overflow or underflow, and the digits decide which. 1e-400 reads as a
    // signed zero, while 1e400 counts as huge.
    if (res.ec == std::errc::result_out_of_range) {
        huge = magnitude_at_least_one(text);
        d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || res.ptr != text.data() + text.size() || std::isinf(d)) {
        huge = true;
    }
    if (huge) {
        if (!saturate_) return fail(kNumberOutOfRange);
        d = positive ? kInfinity : -kInfinity;
    }
    out = Value(d);
    return true;
}

bool Parser::hex4(std::uint32_t& out) {
    // With fewer than four bytes left, the error is placed at the end of the text.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return fail(kEofString);
    }
    std::uint32_t n = 0;
    bool ok = true;
    // All four bytes are consumed even when one of them is not hex, so the invalid escape error is
    // placed after all four.
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(static_cast<unsigned char>(s_[i_ + static_cast<std::size_t>(k)]));
        if (h < 0) ok = false;
        n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return fail(kInvalidEscape);
    out = n;
    return true;
}

bool Parser::escape(std::string& out) {
    if (i_ >= s_.size()) return fail(kEofString);
    char ch = s_[i_++];
    switch (ch) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail(kInvalidEscape);
    }
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    // A trailing surrogate cannot begin a pair, so it fails here.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneLeadingSurrogate);
    // Outside the surrogate range the unit is a complete code point.
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(out, n);
        return true;
    }
    // A leading surrogate must be followed by a \u escape of a trailing one.
    if (i_ >= s_.size()) return fail(kEofString);
    if (s_[i_++] != '\\') return fail(kUnexpectedEndOfHexEscape);
    if (i_ >= s_.size()) return fail(kEofString);
    if (s_[i_++] != 'u') return fail(kUnexpectedEndOfHexEscape);
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneLeadingSurrogate);
    // Joins the pair into one code point: 0xD83D and 0xDE00 give ((0x3D << 10) | 0x200) + 0x10000
    // = 0x1F600.
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// The string body after the opening quote.
bool Parser::string(std::string& out) {
    // Copies plain bytes in runs between escapes. `start` marks the first byte of the current run
    // that has not yet been appended.
    std::size_t start = i_;
    // Plain ASCII needs no UTF-8 check, and most keys and names are nothing else.
    bool all_ascii = true;
    for (;;) {
        const char* const text = s_.data();
        const std::size_t size = s_.size();
        std::size_t i = i_;
        unsigned char high = 0;
        // Stops at the next quote, backslash or control byte. OR-ing the scanned bytes shows
        // whether any of them had its high bit set.
        while (i < size) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            high |= c;
            ++i;
        }
        i_ = i;
        if (high & 0x80) all_ascii = false;
        if (i_ >= s_.size()) return fail(kEofString);
        char c = s_[i_];
        if (c == '"') {
            out.append(s_.substr(start, i_ - start));
            ++i_;
            // UTF-8 is checked once, on the finished string, and only when some raw byte had its
            // high bit set.
            if (!all_ascii && !is_valid_utf8(out)) return fail(kInvalidCodePoint);
            return true;
        }
        if (c == '\\') {
            // The run before the backslash is appended first, so the escape's output follows it in
            // order.
            out.append(s_.substr(start, i_ - start));
            ++i_;
            if (!escape(out)) return false;
            start = i_;
            continue;
        }
        // A raw byte below 0x20 inside the string; the error is placed just after it.
        ++i_;
        return fail(kControlCharacter);
    }
}

bool Parser::array(Value& out) {
    Value::Array elements;
    // On every pass after the first, a comma must come before the element.
    for (bool first = true;; first = false) {
        int c = skip_whitespace();
        if (c < 0) return fail_peek(kEofList);
        if (c == ']') break;
        if (!first) {
            if (c != ',') return fail_peek(kExpectedListCommaOrEnd);
            ++i_;
            c = skip_whitespace();
            // A comma followed by "]" is a trailing comma, reported at the bracket.
            if (c == ']') return fail_peek(kTrailingComma);
            if (c < 0) return fail_peek(kEofValue);
        }
        Value element;
        if (!value(element)) return false;
        elements.push_back(std::move(element));
    }
    ++i_;  // ']'
    out = Value(std::move(elements));
    return true;
}

bool Parser::object(Value& out) {
    Value::Object members;
    members.reserve(8);  // the size of a typical reply: one allocation instead of four
    for (bool first = true;; first = false) {
        int c = skip_whitespace();
        // A close brace is accepted before the EOF check, so "{}" ends at once. After a comma, the
        // same brace is a trailing comma instead.
        if (c == '}') break;
        if (c < 0) return fail_peek(kEofObject);
        if (!first) {
            if (c != ',') return fail_peek(kExpectedObjectCommaOrEnd);
            ++i_;
            c = skip_whitespace();
        }
        if (c == '}') return fail_peek(kTrailingComma);
        if (c < 0) return fail_peek(kEofValue);
        // Keys can only be strings, read by string() with the same escape and UTF-8 rules as
        // values.
        if (c != '"') return fail_peek(kKeyMustBeString);
        ++i_;
        std::string key;
        if (!string(key)) return false;
        c = skip_whitespace();
        if (c < 0) return fail_peek(kEofObject);
        if (c != ':') return fail_peek(kExpectedColon);
        ++i_;
        Value member;
        if (!value(member)) return false;
        // Duplicate keys are all kept in order, and find() returns the first.
        members.emplace_back(std::move(key), std::move(member));
    }
    ++i_;  // '}'
    out = Value(std::move(members));
    return true;
}

}  // namespace

// Reads one value, skipping leading whitespace, and reports the offset where it ended. Whatever
// follows is left to the caller, which expect_end() can check.
std::expected<Parsed, Error> parse(std::string_view text) {
    Parser p(text);
    Parsed result;
    if (!p.value(result.value)) return std::unexpected(p.take_error());
    result.end = p.offset();
    return result;
}

// Reads one number starting exactly at `offset`, without skipping whitespace. Any other first byte
// fails with expected value at that byte.
std::expected<Parsed, Error> parse_number(std::string_view text, std::size_t offset) {
    if (offset >= text.size() || (text[offset] != '-' && !is_digit(static_cast<unsigned char>(text[offset]))))
        return std::unexpected(locate(Error{std::string(kExpectedValue)}, text, std::min(text.size(), offset + 1)));
    Parser p(text, offset);
    Parsed result;
    if (!p.number(result.value)) return std::unexpected(p.take_error());
    result.value.set_span(offset, p.offset());
    result.end = p.offset();
    return result;
}

// Only whitespace may follow. The first other byte fails with trailing characters, at its own
// 1-based column.
std::expected<void, Error> expect_end(std::string_view text, std::size_t offset) {
    std::size_t i = std::min(offset, text.size());
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) return {};
    return std::unexpected(locate(Error{std::string(kTrailingCharacters)}, text, i + 1));
}

std::expected<Value, Error> parse_complete(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto end = expect_end(text, parsed->end); !end) return std::unexpected(std::move(end.error()));
    return std::move(parsed->value);
}

// Works as parse_complete(), except that numbers beyond the double range become infinities instead
// of failing.
std::expected<Value, Error> parse_complete_saturating(std::string_view text) {
    Parser p(text, 0, true);
    Value value;
    if (!p.value(value)) return std::unexpected(p.take_error());
    if (auto end = expect_end(text, p.offset()); !end) return std::unexpected(std::move(end.error()));
    return value;
}

// ---------------------------------------------------------------------------
// Writing

void write_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s.substr(run));
    out += '"';
}

namespace {

// Writes integer text without leading zeros; 24 bytes hold any 64-bit value with its sign.
void append_integer(std::string& out, auto v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Writes every kind except arrays and objects; `pretty` only changes how an F32 prints.
void write_scalar(const Value& v, std::string& out, bool pretty) {
    switch (v.kind()) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Bool:
            out += v.get_bool() ? "true" : "false";
            break;
        case Kind::U64:
            append_integer(out, v.get_u64());
            break;
        case Kind::I64:
            append_integer(out, v.get_i64());
            break;
        case Kind::F64:
            append_f64(out, v.get_f64());
            break;
        case Kind::F32:
            // Pretty output prints an F32 with its own shortest digits ("0.1"). Compact output
            // widens it to a double first ("0.10000000149011612").
            if (pretty)
                append_f32_pretty(out, v.get_f32());
            else
                append_f64(out, static_cast<double>(v.get_f32()));
            break;
        case Kind::String:
            write_string(v.get_string(), out);
            break;
        case Kind::Array:
        // Containers are written by compact() and pretty(), never here.
        case Kind::Object:
            break;
    }
}

// Adds no whitespace at all. Object members keep their stored order, duplicates included.
void compact(const Value& v, std::string& out) {
    if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += ',';
            first = false;
            compact(e, out);
        }
        out += ']';
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.get_object()) {
            if (!first) out += ',';
            first = false;
            write_string(k, out);
            out += ':';
            compact(e, out);
        }
        out += '}';
    } else {
        write_scalar(v, out, false);
    }
}

// Indents two spaces per level.
void newline(std::string& out, std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
}

// Each element or member goes on its own line, one level deeper than its container.
void pretty(const Value& v, std::string& out, std::size_t level) {
    if (v.is_array()) {
        const auto& a = v.get_array();
        out += '[';
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i != 0) out += ',';
            newline(out, level + 1);
            pretty(a[i], out, level + 1);
        }
        // Empty containers stay "[]" and "{}" on one line.
        if (!a.empty()) newline(out, level);
        out += ']';
    } else if (v.is_object()) {
        const auto& o = v.get_object();
        out += '{';
        for (std::size_t i = 0; i < o.size(); ++i) {
            if (i != 0) out += ',';
            newline(out, level + 1);
            write_string(o[i].first, out);
            out += ": ";
            pretty(o[i].second, out, level + 1);
        }
        if (!o.empty()) newline(out, level);
        out += '}';
    } else {
        write_scalar(v, out, true);
    }
}

}  // namespace

void write_compact(const Value& v, std::string& out) { compact(v, out); }

std::string write_compact(const Value& v) {
    std::string out;
    compact(v, out);
    return out;
}

void write_pretty(const Value& v, std::string& out) { pretty(v, out, 0); }

std::string write_pretty(const Value& v) {
    std::string out;
    pretty(v, out, 0);
    return out;
}

// ---------------------------------------------------------------------------
// Typed extraction

namespace {

// A string as error texts quote it: in double quotes, with quotes, backslashes and
// control characters escaped ("\n", "\u{1b}").
void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\0':
                out += "\\0";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        std::uint32_t control = 0x110000;
        if (c < 0x20 || c == 0x7F) {
            control = c;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control characters U+0080..U+009F.
            control = static_cast<unsigned char>(s[i + 1]);
            ++i;
        }
        if (control == 0x110000) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u{";
        // Hex digits are written without padding: 0x1b prints as "1b" and 0x7 as "7".
        if (control >= 0x10) out += kHex[control >> 4];
        out += kHex[control & 0xF];
        out += '}';
    }
    out += '"';
}

// One name gives `a`, two give `a` or `b`, and more give one of `a`, `b`, `c`. An empty span would
// give only "one of ", which the callers avoid by checking for empty first.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    auto tick = [&](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    if (names.size() == 1) {
        tick(names[0]);
    } else if (names.size() == 2) {
        tick(names[0]);
        out += " or ";
        tick(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) out += ", ";
            tick(names[i]);
        }
    }
    return out;
}

// A U64 fits when it is at most T's maximum: as_u8 of 300 gives "invalid value: integer `300`,
// expected u8". An I64 is accepted by a signed T at or above its minimum and never by an unsigned
// T. Any other kind, floats included, is an invalid type, not an invalid value.
template <class T>
std::expected<T, Error> as_integer(const Value& v, std::string_view expected) {
    switch (v.kind()) {
        case Kind::U64: {
            std::uint64_t n = v.get_u64();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
            return std::unexpected(invalid_value(v, expected));
        }
        case Kind::I64: {
            std::int64_t n = v.get_i64();
            if constexpr (std::is_signed_v<T>) {
                if (n >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n);
            }
            return std::unexpected(invalid_value(v, expected));
        }
        default:
            return std::unexpected(invalid_type(v, expected));
    }
}

}  // namespace

// Gives the text quoted in invalid type and invalid value errors, such as "integer `-3`",
// "floating point `1e-7`", "sequence" or "map".
std::string describe(const Value& v) {
    std::string out;
    switch (v.kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::U64:
            out = "integer `";
            append_integer(out, v.get_u64());
            out += '`';
            return out;
        case Kind::I64:
            out = "integer `";
            append_integer(out, v.get_i64());
            out += '`';
            return out;
        case Kind::F64:
            return "floating point `" + format_f64_message(v.get_f64()) + "`";
        case Kind::F32:
            // An F32 is widened first, so 0.1f is quoted with its double digits.
            return "floating point `" + format_f64_message(static_cast<double>(v.get_f32())) + "`";
        case Kind::String:
            out = "string ";
            append_quoted(out, v.get_string());
            return out;
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return out;
}

// The error has no position; locate() adds one later when the caller has an offset.
Error custom(std::string message) { return Error{std::move(message)}; }

Error invalid_type(const Value& v, std::string_view expected) {
    return custom("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_value(const Value& v, std::string_view expected) {
    return custom("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return custom("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return custom("duplicate field `" + std::string(key) + "`"); }

// The result reads like "unknown variant `x`, expected `a` or `b`".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string head = "unknown variant `" + std::string(name) + "`, ";
    if (expected.empty()) return custom(head + "there are no variants");
    return custom(head + "expected " + one_of(expected));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    std::string head = "unknown field `" + std::string(name) + "`, ";
    if (expected.empty()) return custom(head + "there are no fields");
    return custom(head + "expected " + one_of(expected));
}

std::expected<std::uint8_t, Error> as_u8(const Value& v) { return as_integer<std::uint8_t>(v, "u8"); }
std::expected<std::uint16_t, Error> as_u16(const Value& v) { return as_integer<std::uint16_t>(v, "u16"); }
std::expected<std::uint32_t, Error> as_u32(const Value& v) { return as_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, Error> as_u64(const Value& v) { return as_integer<std::uint64_t>(v, "u64"); }
std::expected<std::int8_t, Error> as_i8(const Value& v) { return as_integer<std::int8_t>(v, "i8"); }
std::expected<std::int16_t, Error> as_i16(const Value& v) { return as_integer<std::int16_t>(v, "i16"); }
std::expected<std::int32_t, Error> as_i32(const Value& v) { return as_integer<std::int32_t>(v, "i32"); }
std::expected<std::int64_t, Error> as_i64(const Value& v) { return as_integer<std::int64_t>(v, "i64"); }

namespace {

// Integers convert by the usual rounding. An F64 asked for as a float goes through
// narrow_to_f32(), so values beyond the float range become infinities. Bools, strings, null and
// containers are invalid types.
template <class T>
std::expected<T, Error> as_floating(const Value& v, std::string_view expected) {
    switch (v.kind()) {
        case Kind::U64:
            return static_cast<T>(v.get_u64());
        case Kind::I64:
            return static_cast<T>(v.get_i64());
        case Kind::F64:
            if constexpr (std::is_same_v<T, float>)
                return narrow_to_f32(v.get_f64());
            else
                return v.get_f64();
        case Kind::F32:
            return static_cast<T>(v.get_f32());
        default:
            return std::unexpected(invalid_type(v, expected));
    }
}

}  // namespace

std::expected<float, Error> as_f32(const Value& v) { return as_floating<float>(v, "f32"); }
std::expected<double, Error> as_f64(const Value& v) { return as_floating<double>(v, "f64"); }

std::expected<std::string, Error> as_string(const Value& v) {
    if (v.is_string()) return v.get_string();
    return std::unexpected(invalid_type(v, "a string"));
}

std::expected<bool, Error> as_bool(const Value& v) {
    if (v.is_bool()) return v.get_bool();
    return std::unexpected(invalid_type(v, "a boolean"));
}

// Gives where an error about this value is placed: at the first byte of a container, or just past
// the end of a scalar.
std::size_t stop_offset(const Value& v) { return v.is_array() || v.is_object() ? v.begin() : v.end(); }

// ---------------------------------------------------------------------------
// Records

std::expected<std::size_t, Error> ObjectReader::take(std::string_view key) {
    // Looks the key up among the declared fields. Taking the same key twice is a duplicate field
    // error, and a key that was not declared gives npos for the caller to handle.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != key) continue;
        if (taken_[i]) return std::unexpected(duplicate_field(key));
        taken_[i] = true;
        return i;
    }
    return npos;
}

// Reports as missing the first declared field that was neither taken nor optional.
std::expected<void, Error> ObjectReader::finish() const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (!taken_[i] && !fields_[i].optional) return std::unexpected(missing_field(fields_[i].key));
    return {};
}

// The word is singular only for a count of one; 0 and 2 give "elements".
std::string struct_length_text(std::string_view record, std::size_t field_count) {
    return "struct " + std::string(record) + " with " + std::to_string(field_count) +
           (field_count == 1 ? " element" : " elements");
}

// `field_` counts the fields asked for and `used_` the elements consumed. Once the elements run
// out, an optional field gets null and a required one fails with its 0-based index as the length:
// asking for a third field of a two-element sequence reports invalid length 2.
std::expected<const Value*, Error> SeqReader::next(bool optional) {
    std::size_t index = field_++;
    if (used_ < elements_.size()) return &elements_[used_++];
    if (optional) return nullptr;
    return std::unexpected(invalid_length(index, struct_length_text(record_, field_count_)));
}

std::expected<void, Error> SeqReader::finish() const {
    // Fails when elements remain unconsumed. Three elements with two read give "invalid length 3,
    // expected 2 elements in sequence".
    if (used_ == elements_.size()) return {};
    return std::unexpected(invalid_length(elements_.size(), used_ == 1 ? std::string("1 element in sequence")
                                                                       : std::to_string(used_) + " elements in sequence"));
}

}  // namespace kelvane::json
