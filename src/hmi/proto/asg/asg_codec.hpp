// Element decoding and encoding chosen by tag: the typed value of a register-read reply, and the
// register image and words of one value for a write.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "hmi/proto/asg/asg_value.hpp"

namespace kelvane::hmi::asg {

// One element of a register-read reply (slice start and length as the entry holds them).
std::expected<AsgValue, HmiError> decode_element(AsgTag tag, const Message& reply, uint16_t start, uint16_t length);

// `count` elements of 2 * length bytes each.
std::expected<std::vector<AsgValue>, HmiError> decode_elements(AsgTag tag, const Message& reply, uint16_t start,
                                                               uint16_t length, size_t count);

// The register image of one value: 4 bytes for the numbers and bool (Short and Byte widened with their
// sign, bool as 1 or 0), 80 for a text, then 100, 200 or 36 for the records.
std::vector<uint8_t> encode_element(const AsgValue& value);

// The image as register words, ready for a register write.
inline std::vector<int16_t> element_words(const AsgValue& value) { return bytes_to_i16(encode_element(value)); }

}  // namespace kelvane::hmi::asg
