// Checks of the RMI connection settings and the text forms of controller addresses.
#include "rmi/config.hpp"

#include <algorithm>
#include <cmath>

namespace kelvane::rmi {

std::expected<Duration, RmiError> timeout_from_secs(double secs, TimeoutSource source) {
    // Zero is refused along with negatives. NaN fails this comparison and passes on to
    // duration_from_secs, which returns empty for it, so it gets the finite-number error below.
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

// The minimum is taken in 64 bits before narrowing, so nothing wraps. For example, 300 reads as
// 255 and 7 stays 7.
uint8_t saturate_version(uint64_t reported) {
    return static_cast<uint8_t>(std::min<uint64_t>(reported, 255));
}

std::expected<void, RmiError> check_robot_major(uint8_t robot_major, uint8_t expected_major) {
    // An equal or newer major passes. With an expected major of 7, robot majors 7 and 9 are
    // accepted and 6 is refused.
    if (robot_major >= expected_major) return {};
    return std::unexpected(RmiError::init("Robot major version " + std::to_string(robot_major) +
                                          " is lower than expected " + std::to_string(expected_major)));
}

std::expected<RmiDriverConfig, RmiError> RmiDriverConfig::create(
    IpAddress address, uint8_t expected_major_version, std::vector<SoftwareOptions> software_options,
    uint8_t buffer_cnt, double timeout_secs) {
    // buffer_cnt is checked before the time-out, so create(addr, 7, {}, 0, -1.0) reports the
    // buffer_cnt error.
    if (auto ok = check_buffer_cnt(buffer_cnt); !ok) return std::unexpected(std::move(ok.error()));
    auto timeout = timeout_from_secs(timeout_secs, TimeoutSource::Constructor);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    // The private constructor is only reached once both checks pass.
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
    // The address is only assigned after parsing succeeds, so bad text leaves the old address in
    // place.
    address_ = *parsed;
    return {};
}

std::expected<void, RmiError> RmiDriverConfig::set_buffer_cnt(uint8_t buffer_cnt) {
    // The check's own error is passed on unchanged, and buffer_cnt_ is written only when the check
    // passes.
    if (auto ok = check_buffer_cnt(buffer_cnt); !ok) return ok;
    buffer_cnt_ = buffer_cnt;
    return {};
}

std::expected<void, RmiError> RmiDriverConfig::set_timeout_secs(double secs) {
    // The Setter source gives "Timeout must be positive" instead of the constructor's wording,
    // which names timeout_secs.
    auto timeout = timeout_from_secs(secs, TimeoutSource::Setter);
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    timeout_ = *timeout;
    return {};
}

}  // namespace kelvane::rmi
