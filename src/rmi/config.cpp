// Checks of the RMI connection settings and the text forms of controller addresses.
#include "rmi/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

namespace kelvane::rmi {

namespace {

std::string v4_text(const uint8_t* b) {
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
}

std::string v6_text(const std::array<uint8_t, 16>& b) {
    uint16_t groups[8];
    for (int k = 0; k < 8; ++k) groups[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);

    // IPv4-mapped addresses keep the dotted tail.
    const bool mapped =
        std::all_of(groups, groups + 5, [](uint16_t g) { return g == 0; }) && groups[5] == 0xFFFF;
    if (mapped) return "::ffff:" + v4_text(b.data() + 12);

    // The longest run of two or more zero groups (the first of equal runs) becomes "::".
    int best_at = -1, best_len = 0;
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
    for (int k = 0; k < 8; ++k) {
        if (k == best_at) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        bool started = false;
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
    return "invalid IP address syntax";
}

std::expected<IpAddress, AddressError> IpAddress::parse(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL would silently cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(AddressError::InvalidSyntax);
    const std::string z(text);
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, z.c_str(), bytes.data()) == 1) return IpAddress(Family::V4, bytes);
    if (inet_pton(AF_INET6, z.c_str(), bytes.data()) == 1) return IpAddress(Family::V6, bytes);
    return std::unexpected(AddressError::InvalidSyntax);
}

std::expected<IpAddress, AddressError> IpAddress::from_packed(std::span<const uint8_t> bytes) {
    std::array<uint8_t, 16> copy{};
    if (bytes.size() != 4 && bytes.size() != 16) return std::unexpected(AddressError::InvalidPackedLength);
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return IpAddress(bytes.size() == 4 ? Family::V4 : Family::V6, copy);
}

std::string IpAddress::to_string() const {
    return family_ == Family::V4 ? v4_text(bytes_.data()) : v6_text(bytes_);
}

std::expected<Duration, RmiError> timeout_from_secs(double secs, TimeoutSource source) {
    if (secs <= 0.0) {
        return std::unexpected(RmiError::packet_structure(source == TimeoutSource::Constructor
                                                              ? "timeout_secs must be positive"
                                                              : "Timeout must be positive"));
    }
    if (auto d = duration_from_secs(secs)) return *d;
    return std::unexpected(
        RmiError::packet_structure("timeout_secs must be a finite number of seconds below 2^64"));
}

std::expected<void, RmiError> check_buffer_cnt(uint8_t buffer_cnt) {
    if (buffer_cnt == 0) return std::unexpected(RmiError::packet_structure("buffer_cnt must be at least 1"));
    return {};
}

uint8_t saturate_version(uint64_t reported) {
    return static_cast<uint8_t>(std::min<uint64_t>(reported, 255));
}

std::expected<void, RmiError> check_robot_major(uint8_t robot_major, uint8_t expected_major) {
    if (robot_major >= expected_major) return {};
    return std::unexpected(RmiError::init("Robot major version " + std::to_string(robot_major) +
                                          " is lower than expected " + std::to_string(expected_major)));
}

std::expected<RmiDriverConfig, RmiError> RmiDriverConfig::create(
    IpAddress address, uint8_t expected_major_version, std::vector<SoftwareOptions> software_options,
    uint8_t buffer_cnt, double timeout_secs) {
    if (auto ok = check_buffer_cnt(buffer_cnt); !ok) return std::unexpected(std::move(ok.error()));
    auto timeout = timeout_from_secs(timeout_secs, TimeoutSource::Constructor);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    RmiDriverConfig config(address);
    config.expected_major_version_ = expected_major_version;
    config.software_options_ = std::move(software_options);
    config.buffer_cnt_ = buffer_cnt;
    config.timeout_ = *timeout;
    return config;
}

std::expected<void, RmiError> RmiDriverConfig::set_address_text(std::string_view text) {
    auto parsed = IpAddress::parse(text);
    if (!parsed) {
        return std::unexpected(RmiError::packet_structure("Invalid IP address: " +
                                                          std::string(address_error_text(parsed.error()))));
    }
    address_ = *parsed;
    return {};
}

std::expected<void, RmiError> RmiDriverConfig::set_buffer_cnt(uint8_t buffer_cnt) {
    if (auto ok = check_buffer_cnt(buffer_cnt); !ok) return ok;
    buffer_cnt_ = buffer_cnt;
    return {};
}

std::expected<void, RmiError> RmiDriverConfig::set_timeout_secs(double secs) {
    auto timeout = timeout_from_secs(secs, TimeoutSource::Setter);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    timeout_ = *timeout;
    return {};
}

}  // namespace kelvane::rmi
