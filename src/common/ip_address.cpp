// IPv4 and IPv6 addresses: parsing with inet_pton, packed bytes, and the RFC 5952 text form.
#include "common/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace kelvane {

namespace {

std::string v4_text(const uint8_t* b) {
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
}

std::string v6_text(const std::array<uint8_t, 16>& b) {
    // Each pair of bytes forms one 16-bit group, high byte first: bytes 0x20 0x01 give group
    // 0x2001.
    uint16_t groups[8];
    for (int k = 0; k < 8; ++k) groups[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);

    // IPv4-mapped addresses keep the dotted tail.
    const bool mapped =
        std::all_of(groups, groups + 5, [](uint16_t g) { return g == 0; }) && groups[5] == 0xFFFF;
    if (mapped) return "::ffff:" + v4_text(b.data() + 12);

    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int best_at = -1, best_len = 0;
    // Each zero run is measured once. A run replaces the best only when it is strictly longer, so
    // the first of two equal runs wins and a single zero group never qualifies. For
    // 1:0:0:2:0:0:0:3 the three-group run wins and the text is "1:0:0:2::3".
    for (int k = 0; k < 8;) {
        if (groups[k] != 0) {
            ++k;
            continue;
        }
        int len = 0;
        while (k + len < 8 && groups[k + len] == 0) ++len;
        if (len >= 2 && len > best_len) best_at = k, best_len = len;
        k += len;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // A separator is added only when the text does not already end in ':', so no ':' follows "::".
    // With best_at still -1 no group is skipped. An all-zero address becomes just "::".
    for (int k = 0; k < 8; ++k) {
        if (k == best_at) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        bool started = false;
        // Leading zero nibbles are dropped but the last nibble always prints, so group 0 is "0"
        // and 0x0db8 is "db8".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (groups[k] >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
    }
    return out;
}

}  // namespace

std::string_view address_error_text(AddressError error) {
    switch (error) {
        case AddressError::InvalidSyntax:
            return "invalid IP address syntax";
        case AddressError::InvalidPackedLength:
            return "invalid packed length";
    }
    // Reached only for a value outside the two enumerators, such as one made by a cast.
    return "invalid IP address syntax";
}

std::expected<IpAddress, AddressError> IpAddress::parse(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL would silently cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(AddressError::InvalidSyntax);
    const std::string z(text);
    std::array<uint8_t, 16> bytes{};
    // The version 4 form is tried first, and text such as "::1" fails it and is then read as
    // version 6. A version 4 result writes only the first four bytes and the rest stay zero.
    if (inet_pton(AF_INET, z.c_str(), bytes.data()) == 1) return IpAddress(Family::V4, bytes);
    if (inet_pton(AF_INET6, z.c_str(), bytes.data()) == 1) return IpAddress(Family::V6, bytes);
    return std::unexpected(AddressError::InvalidSyntax);
}

std::expected<IpAddress, AddressError> IpAddress::from_packed(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 16> copy{};
    // A version 4 address fills only the front of the array and the remaining twelve bytes stay
    // zero, so the defaulted equality finds equal addresses equal.
    if (bytes.size() != 4 && bytes.size() != 16) return std::unexpected(AddressError::InvalidPackedLength);
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return IpAddress(bytes.size() == 4 ? Family::V4 : Family::V6, copy);
}

std::string IpAddress::to_string() const {
    return family_ == Family::V4 ? v4_text(bytes_.data()) : v6_text(bytes_);
}

}  // namespace kelvane
