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
    // An 80-byte string field.
    bool string(std::string& out) { return take(unpack_string(rest()), out); }
    // A short text field read as a string slice at the image's start, so a short input logs the
    // partial decoder's refusal.
    bool short_text(size_t width, std::string& out) {
        auto d = partial_unpack<std::string>(rest(), 0, width, kImageLen);
        if (!d) return false;
        out = std::move(d->first);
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

// "name: value, " pieces joined into "Type { a: 1, b: 2 }".
class TextForm {
  public:
    explicit TextForm(std::string_view type) : out_(type) { out_ += " { "; }
    TextForm& add(std::string_view name, std::string_view value) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += value;
        return *this;
    }
    TextForm& add(std::string_view name, const char* value) { return add(name, std::string_view(value)); }
    TextForm& add(std::string_view name, float v) { return add(name, record_float_text(v)); }
    TextForm& add(std::string_view name, int16_t v) { return add(name, std::to_string(v)); }
    TextForm& add(std::string_view name, bool v) { return add(name, std::string_view(v ? "true" : "false")); }
    std::string done() const { return out_ + " }"; }

  private:
    std::string out_;
    bool first_ = true;
};

}  // namespace kelvane::hmi::asg
