// Test support: hand-built datagrams of a Stream Motion controller.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane::testing {

// The reply to a version request: version 1, single-precision commands.
inline const std::vector<uint8_t> kVersionReply = {0, 0, 0, 6, 0, 0, 0, 1};

// A status and its time stamp: the same number and stamp again is a copy of it.
inline std::vector<uint8_t> status_datagram(uint32_t seq, uint8_t bits = 0x03, uint32_t time_stamp = 0) {
    std::vector<uint8_t> b(132, 0);
    for (int i = 0; i < 4; ++i) {
        b[8 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        b[20 + i] = static_cast<uint8_t>(time_stamp >> (24 - 8 * i));
    }
    b[12] = bits;
    return b;
}

}  // namespace kelvane::testing
