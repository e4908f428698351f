// Test support: hand-built HSPO datagrams, big-endian, field by field.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kelvane::testing {

// Builds a datagram by appending fields to `bytes`, most significant byte first; each appender
// returns the builder so calls chain.
class Datagram {
  public:
    Datagram& u16(uint16_t v) {
        put(v, 2);
        return *this;
    }
    Datagram& u32(uint32_t v) {
        put(v, 4);
        return *this;
    }
    // Appends the float's bit pattern as a big-endian u32, so 1.0f becomes 3F 80 00 00.
    Datagram& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
    // Three u32 fields and then a u16, 14 bytes in all, before any body.
    Datagram& header(uint32_t version, uint32_t index, uint32_t clock, uint16_t type) {
        return u32(version).u32(index).u32(clock).u16(type);
    }
    Datagram& pad(size_t n, uint8_t byte = 0xAB) {
        bytes.insert(bytes.end(), n, byte);
        return *this;
    }
    // Truncates to n bytes to make short datagrams; an n past the end grows the datagram with zero
    // bytes instead.
    Datagram& cut(size_t n) {
        bytes.resize(n);
        return *this;
    }
    std::vector<uint8_t> bytes;

  private:
    // Writes the low n bytes of v, high byte first: put(0x0102, 2) appends 0x01 and then 0x02.
    void put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
};

// Pose datagram with x..roll = base + 0..5.
inline Datagram tcp_datagram(uint32_t index, uint32_t clock, float base = 1.0f, uint16_t group = 1) {
    Datagram d;
    d.header(7, index, clock, 1).u16(group);
    for (int i = 0; i < 6; ++i) d.f32(base + static_cast<float>(i));
    d.u32(0x01020304).u32(0xA0B0C0D0);
    return d;
}

// Writes every joint given; fewer than nine are padded with zeros up to nine, and more than nine
// are written without being cut.
inline Datagram joint_datagram(uint32_t index, uint32_t clock, std::initializer_list<float> joints) {
    Datagram d;
    d.header(7, index, clock, 4).u16(2);
    size_t n = 0;
    for (float j : joints) {
        d.f32(j);
        ++n;
    }
    for (; n < 9; ++n) d.f32(0.0f);
    d.u32(11).u32(12);
    return d;
}

inline Datagram var_datagram(uint32_t index, uint32_t clock) {
    Datagram d;
    d.header(7, index, clock, 16);
    for (int i = 0; i < 10; ++i) d.f32(static_cast<float>(i) + 0.5f);
    return d;
}

}  // namespace kelvane::testing
