// ASG element kinds and the decoding of register-read bytes into typed elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "hmi/errors.hpp"
#include "hmi/proto/wire.hpp"

namespace kelvane::hmi::asg {

inline constexpr std::string_view kLogTarget = "kelvane::hmi::proto::asg";

// The element kind of a registered variable; the code is what the entry stores.
enum class AsgTag : uint8_t { Integer, Short, Byte, Real, Bool, String, Position, Alarm, Program };

std::string_view tag_name(AsgTag tag);

// Partial decodes place a slice in a zeroed image of this length (also a string's wire size).
inline constexpr size_t kImageLen = 80;
inline constexpr size_t kStringLen = 80;

using ByteView = std::span<const uint8_t>;

// A decoded value and the number of input bytes it took.
template <class T>
using Decoded = std::expected<std::pair<T, size_t>, HmiError>;

// Scalar wire decoders, little-endian. Each logs an ERROR naming its type when the input is short.
Decoded<int32_t> unpack_i32(ByteView bytes);
Decoded<float> unpack_f32(ByteView bytes);
Decoded<int16_t> unpack_i16(ByteView bytes);
Decoded<uint16_t> unpack_u16(ByteView bytes);
Decoded<bool> unpack_bool(ByteView bytes);
// Text up to the first zero of 80 bytes, invalid UTF-8 replaced by U+FFFD, never trimmed.
Decoded<std::string> unpack_string(ByteView bytes);

// Bytes up to the first zero (or all of them) as UTF-8 with each invalid sequence replaced.
std::string text_from_field(ByteView field);

// Shortest round-trip digits of a 32-bit float, positional, no fraction when integral; "NaN", "inf", "-inf".
std::string record_float_text(float v);

// Word k is bytes 2k (low) and 2k+1 (high); a last odd byte is dropped.
std::vector<int16_t> bytes_to_i16(ByteView bytes);

// Logs the refusal of a partial decode and gives MalformedResponse.
HmiError refuse_partial(size_t view_size, size_t src_len, size_t start_offset);

// The decoding of one wire type. Specialised for every scalar here and by each record.
//   static Decoded<T> unpack(ByteView);
//   static constexpr size_t kPartialBound;   // 0 when partial decoding is refused
template <class T>
struct Wireable;

template <>
struct Wireable<int32_t> {
    static Decoded<int32_t> unpack(ByteView b) { return unpack_i32(b); }
    static constexpr size_t kPartialBound = 4;
};
template <>
struct Wireable<float> {
    static Decoded<float> unpack(ByteView b) { return unpack_f32(b); }
    static constexpr size_t kPartialBound = 4;
};
template <>
struct Wireable<int16_t> {
    static Decoded<int16_t> unpack(ByteView b) { return unpack_i16(b); }
    static constexpr size_t kPartialBound = 2;
};
template <>
struct Wireable<std::string> {
    static Decoded<std::string> unpack(ByteView b) { return unpack_string(b); }
    static constexpr size_t kPartialBound = kStringLen;
};
// Byte and Bool elements refuse partial decoding; they only need the bound.
template <>
struct Wireable<int8_t> {
    static constexpr size_t kPartialBound = 0;
};
template <>
struct Wireable<bool> {
    static Decoded<bool> unpack(ByteView b) { return unpack_bool(b); }
    static constexpr size_t kPartialBound = 0;
};

// The slice sits at its own offset inside a zeroed image of image_len bytes, then decodes in full.
template <class T>
Decoded<T> partial_unpack(ByteView bytes, size_t start_offset, size_t view_size, size_t image_len) {
    constexpr size_t bound = Wireable<T>::kPartialBound;
    if (bound == 0 || view_size > bytes.size() || start_offset > bound || view_size > bound - start_offset)
        return std::unexpected(refuse_partial(view_size, bytes.size(), start_offset));
    if constexpr (Wireable<T>::kPartialBound != 0) {
        std::vector<uint8_t> image(image_len, 0);
        for (size_t i = 0; i < view_size && start_offset + i < image_len; ++i) image[start_offset + i] = bytes[i];
        auto value = Wireable<T>::unpack(image);
        if (!value) return std::unexpected(value.error());
        return std::pair{std::move(value->first), view_size};
    } else {
        return std::unexpected(HmiError::malformed_response());
    }
}

template <class T>
Decoded<T> partial_unpack_sysvar(ByteView bytes, size_t start_offset, size_t view_size) {
    return partial_unpack<T>(bytes, start_offset, view_size, kImageLen);
}

// The full decode of one element of type T: Short, Byte and Bool read a 32-bit slot.
template <class T>
std::expected<T, HmiError> full_decode(ByteView bytes) {
    if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, bool>) {
        auto slot = unpack_i32(bytes);
        if (!slot) return std::unexpected(slot.error());
        if constexpr (std::is_same_v<T, bool>)
            return slot->first != 0;
        else
            return static_cast<T>(slot->first);
    } else {
        auto value = Wireable<T>::unpack(bytes);
        if (!value) return std::unexpected(value.error());
        return std::move(value->first);
    }
}

// The partial path of one element; Short decodes through the 16-bit type.
template <class T>
std::expected<T, HmiError> partial_element(ByteView bytes, size_t start, size_t view) {
    auto value = partial_unpack_sysvar<T>(bytes, start, view);
    if (!value) return std::unexpected(value.error());
    return std::move(value->first);
}

// One element from a register-read reply; start and view are the halves of the slice range.
template <class T>
std::expected<T, HmiError> from_message(const Message& reply, uint16_t start, uint16_t view) {
    const ByteView payload = reply.payload();
    if (start >= 2) return partial_element<T>(payload, start, view);
    KV_LOG(log::Level::Debug, kLogTarget, "Unpacking payload as full sysvar", {"len", payload.size()});
    return full_decode<T>(payload);
}

// count elements, each 2 * view bytes of the payload.
template <class T>
std::expected<std::vector<T>, HmiError> many_from_message(const Message& reply, uint16_t start, uint16_t view,
                                                          size_t count) {
    KV_LOG(log::Level::Trace, kLogTarget, "Decoding ASG items", {"item_count", count}, {"member_count", view});
    const ByteView payload = reply.payload();
    const size_t stride = 2 * static_cast<size_t>(view);
    const size_t expected = stride * count;
    if (payload.size() < expected) {
        KV_LOG(log::Level::Error, kLogTarget, "Malformed response for ASG items", {"expected", expected},
               {"item_count", count}, {"got", payload.size()});
        return std::unexpected(HmiError::malformed_response());
    }
    std::vector<T> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const ByteView input = payload.subspan(i * stride, stride);
        auto item = start >= 2 ? partial_element<T>(input, start, stride) : full_decode<T>(input);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace kelvane::hmi::asg
