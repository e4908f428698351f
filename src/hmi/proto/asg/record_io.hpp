// Sequential little-endian field reading and writing shared by the ASG record codecs.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "hmi/proto/asg/value.hpp"

namespace kelvane::hmi::asg {

// Each read decodes at the running offset with the scalar decoder (which logs a short input) and
// advances; false ends the record decode.
class RecordReader {
  public:
    explicit RecordReader(ByteView bytes) : bytes_(bytes) {}

    bool f32(float& out) { return take(unpack_f32(rest()), out); }
    bool i16(int16_t& out) { return take(unpack_i16(rest()), out); }
    bool u16(uint16_t& out) { return take(unpack_u16(rest()), out); }
    bool flag(bool& out) { return take(unpack_bool(rest()), out); }
    // A pad byte: it must be there, its value is ignored.
    bool skip(size_t n) {
        if (bytes_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    // A fixed-width text field.
    bool text(size_t width, std::string& out) {
        if (bytes_.size() - pos_ < width) return false;
        out = text_from_field(bytes_.subspan(pos_, width));
        pos_ += width;
        return true;
    }
    size_t offset() const { return pos_; }

  private:
    ByteView rest() const { return bytes_.subspan(pos_); }
    template <class T>
    bool take(const Decoded<T>& d, T& out) {
        if (!d) return false;
        out = d->first;
        pos_ += d->second;
        return true;
    }
    ByteView bytes_;
    size_t pos_ = 0;
};

class RecordWriter {
  public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) {
        out_.push_back(static_cast<uint8_t>(v));
        out_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void f32(float v) {
        const auto bits = std::bit_cast<uint32_t>(v);
        u16(static_cast<uint16_t>(bits));
        u16(static_cast<uint16_t>(bits >> 16));
    }
    // Cut to the width in bytes, the rest zero-filled.
    void text(std::string_view s, size_t width) {
        const size_t n = std::min(s.size(), width);
        out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        out_.resize(out_.size() + (width - n), 0);
    }
    std::vector<uint8_t> bytes() && { return std::move(out_); }

  private:
    std::vector<uint8_t> out_;
};

}  // namespace kelvane::hmi::asg
