// Reply converters of the data ports: exact payload checks, bit order and byte order.
#include "hmi/converters.hpp"

#include "common/logging.hpp"

namespace kelvane::hmi {

namespace {

// Logs the short payload and gives the error every converter returns for it.
std::unexpected<HmiError> malformed(size_t expected, size_t got) {
    // Logs the sizes, then gives the one error every converter returns for a short payload.
    KV_LOG(log::Level::Error, "kelvane::hmi::hmi_handle", "Malformed response", {"expected", expected},
           {"got", got});
    return std::unexpected(HmiError::malformed_response());
}

// Little-endian: bytes 34 12 give 0x1234 (4660), and FF FF gives -1. Callers must check that byte
// 2*i+1 exists.
int16_t word_at(std::span<const uint8_t> p, size_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
}

}  // namespace

std::expected<void, HmiError> caster_null(Message, uint16_t, uint16_t) {
    return {};
}

// Only byte 0 is read, so start_bit 10 reads bit 2 of byte 0.
std::expected<bool, HmiError> caster_singular_bit(Message reply, uint16_t start_bit, uint16_t) {
    const auto p = reply.payload();
    if (p.empty()) return malformed(1, 0);
    return ((p[0] >> (start_bit % 8)) & 1) != 0;
}

std::expected<int16_t, HmiError> caster_singular_word(Message reply, uint16_t, uint16_t) {
    const auto p = reply.payload();
    if (p.size() < 2) return malformed(2, p.size());
    return word_at(p, 0);
}

// Positions count from the payload's start. For example, start_bit 5 and count 6 give end 11 and
// need 2 bytes, reading bits 5..7 of byte 0 and bits 0..2 of byte 1. A count of 0 gives an empty
// vector.
std::expected<std::vector<bool>, HmiError> caster_array_bit(Message reply, uint16_t start_bit, uint16_t count) {
    const auto p = reply.payload();
    const size_t first = start_bit;
    const size_t end = first + count;  // size_t: no 16-bit wrap-around
    const size_t needed = (end + 7) / 8;
    if (p.size() < needed) return malformed(needed, p.size());
    std::vector<bool> out;
    out.reserve(count);
    for (size_t pos = first; pos < end; ++pos) out.push_back(((p[pos / 8] >> (pos % 8)) & 1) != 0);
    return out;
}

// A count of 3 needs 6 bytes; shorter payloads are malformed.
std::expected<std::vector<int16_t>, HmiError> caster_array_word(Message reply, uint16_t, uint16_t count) {
    const auto p = reply.payload();
    const size_t needed = size_t{2} * count;
    if (p.size() < needed) return malformed(needed, p.size());
    std::vector<int16_t> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(word_at(p, i));
    return out;
}

}  // namespace kelvane::hmi
