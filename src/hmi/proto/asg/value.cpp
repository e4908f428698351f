// Scalar decoders of ASG register bytes, the lossy text reading of byte fields and word packing.
#include "hmi/proto/asg/value.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/utf8.hpp"

namespace kelvane::hmi::asg {

// Names in AsgTag's order; a value outside the enumeration gives "Unknown".
std::string_view tag_name(AsgTag tag) {
    switch (tag) {
        case AsgTag::Integer: return "Integer";
        case AsgTag::Short: return "Short";
        case AsgTag::Byte: return "Byte";
        case AsgTag::Real: return "Real";
        case AsgTag::Bool: return "Bool";
        case AsgTag::String: return "String";
        case AsgTag::Position: return "Position";
        case AsgTag::Alarm: return "Alarm";
        case AsgTag::Program: return "Program";
    }
    return "Unknown";
}

namespace {

// Every scalar decoder's short-input failure comes through here: it logs the message with the byte
// count received, then returns the malformed-response error.
HmiError short_input(std::string_view message, size_t got) {
    KV_LOG(log::Level::Error, kLogTarget, message, {"got", got});
    return HmiError::malformed_response();
}

// Little-endian: bytes 01 02 03 04 give 0x04030201. The caller must have checked that four bytes
// are there.
uint32_t le32(ByteView b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
// Bytes FF 7F give 0x7FFF; the uint8_t elements promote to int before the shift.
uint16_t le16(ByteView b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }

}  // namespace

// Consumes exactly 4 bytes; anything after them is left for the next field.
Decoded<int32_t> unpack_i32(ByteView bytes) {
    if (bytes.size() < 4)
        return std::unexpected(short_input("Malformed response: expected at least 4 bytes for i32", bytes.size()));
    return std::pair{static_cast<int32_t>(le32(bytes)), size_t{4}};
}

// Reinterprets the little-endian bits as an IEEE float: 00 00 80 3F gives 1.0f.
Decoded<float> unpack_f32(ByteView bytes) {
    if (bytes.size() < 4)
        return std::unexpected(short_input("Malformed response: expected at least 4 bytes for f32", bytes.size()));
    return std::pair{std::bit_cast<float>(le32(bytes)), size_t{4}};
}

// Bytes FF FF give -1 after the cast from the unsigned word.
Decoded<int16_t> unpack_i16(ByteView bytes) {
    if (bytes.size() < 2)
        return std::unexpected(short_input("Malformed response: expected at least 2 bytes for i16", bytes.size()));
    return std::pair{static_cast<int16_t>(le16(bytes)), size_t{2}};
}

Decoded<uint16_t> unpack_u16(ByteView bytes) {
    if (bytes.size() < 2)
        return std::unexpected(short_input("Malformed response: expected at least 2 bytes for u16", bytes.size()));
    return std::pair{le16(bytes), size_t{2}};
}

// Any nonzero byte reads as true.
Decoded<bool> unpack_bool(ByteView bytes) {
    if (bytes.empty())
        return std::unexpected(short_input("Malformed response: expected at least 1 byte for bool", bytes.size()));
    return std::pair{bytes[0] != 0, size_t{1}};
}

// Consumes the whole 80-byte field even when the text ends early at a NUL.
Decoded<std::string> unpack_string(ByteView bytes) {
    if (bytes.size() < kStringLen)
        return std::unexpected(
            short_input("Malformed response: expected at least 80 bytes for String", bytes.size()));
    return std::pair{text_from_field(bytes.first(kStringLen)), kStringLen};
}

// Text ends at the first NUL, or at the field's end if there is none; invalid UTF-8 is kept
// lossily, each bad sequence becoming one U+FFFD replacement character.
std::string text_from_field(ByteView field) {
    size_t end = 0;
    while (end < field.size() && field[end] != 0) ++end;
    std::string_view rest(reinterpret_cast<const char*>(field.data()), end);
    std::string out;
    out.reserve(end);
    while (!rest.empty()) {
        const auto fault = find_utf8_fault(rest);
        if (!fault) {
            out += rest;
            break;
        }
        out += rest.substr(0, fault->valid_up_to);
        out += "\xEF\xBF\xBD";
        // A sequence cut short by the field's end is one bad sequence.
        const size_t skip = fault->error_len ? *fault->error_len : rest.size() - fault->valid_up_to;
        // With no error length the rest is consumed, so field bytes 41 C3 give "A" followed by one
        // replacement character.
        rest.remove_prefix(fault->valid_up_to + skip);
    }
    return out;
}

// An odd trailing byte is dropped: 5 bytes give 2 words.
std::vector<int16_t> bytes_to_i16(ByteView bytes) {
    std::vector<int16_t> words;
    words.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) words.push_back(static_cast<int16_t>(le16(bytes.subspan(i, 2))));
    return words;
}

// Logs the sizes of the refused slice request before returning the malformed-response error.
HmiError refuse_partial(size_t view_size, size_t src_len, size_t start_offset) {
    KV_LOG(log::Level::Error, kLogTarget, "Malformed response: cannot partial unpack", {"view_size", view_size},
           {"src_len", src_len}, {"start_offset", start_offset});
    return HmiError::malformed_response();
}

// NaN and infinities are named; any other value is laid out positionally with the fewest digits
// that read back to the same float.
std::string record_float_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Shortest digits come from the scientific form ("-1.25e+02"); they are then laid out positionally,
    // since the fixed form prints large values with all their exact digits instead.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch >= '0' && ch <= '9') digits += ch;
    int exp = 0;
    // from_chars rejects a leading '+', so it is skipped, while a '-' is parsed into the exponent;
    // for "-1.25e+02" the digits are "125" and exp is 2.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // signbit keeps the sign of -0.0, which prints as "-0".
    std::string out = std::signbit(v) ? "-" : "";
    const int point = exp + 1;  // digits before the decimal point
    // 0.001 comes as digits "1" and exp -3, so point is -2: two zeros after "0." give "0.001".
    if (point <= 0) {
        out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        // 1.5 gives digits "15" and point 1, split into "1.5".
        out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    if (out == "0." || out == "-0.") out.pop_back();
    return out;
}

}  // namespace kelvane::hmi::asg
