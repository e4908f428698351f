// Big-endian cursors over byte spans for the binary datagram codecs: every access checks the
// room left first, and a failed access is reported through ok() instead of an exception.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace kelvane {

namespace byte_order_detail {

template <class T>
T to_big_endian(T v) {
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) return std::byteswap(v);
    return v;
}

// The unsigned integer of the same width as T, which carries T's bytes.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 8, uint64_t,
                                std::conditional_t<sizeof(T) == 4, uint32_t,
                                                   std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>;

}  // namespace byte_order_detail

// Reads big-endian fields front to back. A read past the end returns zero, fails the reader
// and leaves it failed, so a decoder can read a whole layout and check ok() once.
class BeReader {
  public:
    explicit BeReader(std::span<const uint8_t> bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {
        if (pos_ > bytes_.size()) ok_ = false;
    }

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }

    uint8_t u8() { return take<uint8_t>(); }
    uint16_t u16() { return take<uint16_t>(); }
    uint32_t u32() { return take<uint32_t>(); }
    uint64_t u64() { return take<uint64_t>(); }
    float f32() { return take<float>(); }
    double f64() { return take<double>(); }
    void f32s(std::span<float> out) {
        for (float& v : out) v = f32();
    }

  private:
    template <class T>
    T take() {
        using B = byte_order_detail::Bits<T>;
        if (!ok_ || bytes_.size() - pos_ < sizeof(B)) {
            ok_ = false;
            return T{};
        }
        B raw;
        std::memcpy(&raw, bytes_.data() + pos_, sizeof raw);
        pos_ += sizeof raw;
        return std::bit_cast<T>(byte_order_detail::to_big_endian(raw));
    }

    std::span<const uint8_t> bytes_;
    size_t pos_;
    bool ok_ = true;
};

// Writes big-endian fields front to back. A write past the end writes nothing, fails the
// writer and leaves it failed.
class BeWriter {
  public:
    explicit BeWriter(std::span<uint8_t> out) : out_(out) {}

    bool ok() const { return ok_; }
    // Bytes written so far.
    size_t pos() const { return pos_; }

    void u8(uint8_t v) { put(v); }
    void u16(uint16_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void f32(float v) { put(v); }
    void f64(double v) { put(v); }

  private:
    template <class T>
    void put(T v) {
        using B = byte_order_detail::Bits<T>;
        if (!ok_ || out_.size() - pos_ < sizeof(B)) {
            ok_ = false;
            return;
        }
        const B raw = byte_order_detail::to_big_endian(std::bit_cast<B>(v));
        std::memcpy(out_.data() + pos_, &raw, sizeof raw);
        pos_ += sizeof raw;
    }

    std::span<uint8_t> out_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace kelvane
