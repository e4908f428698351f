// Reply converters of the data ports: none, one value, or many values of a bit or word port.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "hmi/errors.hpp"
#include "hmi/proto/wire.hpp"

namespace kelvane::hmi {

// Writes: any reply means success.
std::expected<void, HmiError> caster_null(Message reply, uint16_t, uint16_t);

// Bit ports: bit (start_bit mod 8) of payload byte 0.
std::expected<bool, HmiError> caster_singular_bit(Message reply, uint16_t start_bit, uint16_t);
// Word ports: payload bytes 0 and 1, little-endian, signed.
std::expected<int16_t, HmiError> caster_singular_word(Message reply, uint16_t, uint16_t);

// Bit ports: `count` values from position start_bit of the payload's bit stream, least significant bit first.
std::expected<std::vector<bool>, HmiError> caster_array_bit(Message reply, uint16_t start_bit, uint16_t count);
// Word ports: `count` signed little-endian 16-bit values; bytes beyond are ignored.
std::expected<std::vector<int16_t>, HmiError> caster_array_word(Message reply, uint16_t, uint16_t count);

}  // namespace kelvane::hmi
