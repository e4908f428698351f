// UTF-8 validation with the position and length of the first bad sequence.
#include "common/utf8.hpp"

#include <cstring>

namespace kelvane {

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    auto bad = [](std::size_t index, std::optional<uint8_t> len) { return Utf8Fault{index, len}; };
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: the common case of protocol text.
        while (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if (word & 0x8080808080808080u) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char b0 = at(i);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // Allowed range of the second byte by lead byte; later bytes are plain continuations. Overlong
        // forms, surrogates and values past U+10FFFF are refused at the second byte.
        unsigned char lo = 0x80, hi = 0xBF;
        int width = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            width = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            width = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            width = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return bad(i, 1);
        }
        if (i + 1 >= n) return bad(i, std::nullopt);
        if (at(i + 1) < lo || at(i + 1) > hi) return bad(i, 1);
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return bad(i, std::nullopt);
            if ((at(i + k) & 0xC0) != 0x80) return bad(i, static_cast<uint8_t>(k));
        }
        i += static_cast<std::size_t>(width);
    }
    return std::nullopt;
}

}  // namespace kelvane
