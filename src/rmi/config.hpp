// Settings of one RMI connection (RmiDriverConfig) with their checks, and the controller address type.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.hpp"
#include "common/slot.hpp"
#include "rmi/errors.hpp"

namespace kelvane::rmi {

// Controller software options, valued by their option numbers; the members are defined with the feature
// gates. A configuration only stores and copies them.
enum class SoftwareOptions : std::uint16_t;

// Controller addresses are the shared IP address type.
using kelvane::AddressError;
using kelvane::address_error_text;
using kelvane::IpAddress;

// Which wording a refused non-positive time-out gets: the constructor and the property setter differ.
enum class TimeoutSource : uint8_t { Constructor, Setter };

// A time-out in seconds as the configuration holds it, rounded to the nearest nanosecond. Zero or less is
// refused ("timeout_secs must be positive" / "Timeout must be positive"), and so are NaN, infinities and
// 2^64 seconds or more. A positive value below half a nanosecond gives a zero duration, which is accepted.
std::expected<Duration, RmiError> timeout_from_secs(double secs, TimeoutSource source);
// "buffer_cnt must be at least 1" for 0.
std::expected<void, RmiError> check_buffer_cnt(uint8_t buffer_cnt);
// A version number the controller reported, held in 8 bits: anything above 255 reads as 255.
uint8_t saturate_version(uint64_t reported);
// Init error "Robot major version {} is lower than expected {}" when robot_major < expected.
std::expected<void, RmiError> check_robot_major(uint8_t robot_major, uint8_t expected_major);

class RmiDriverConfig {
  public:
    static constexpr uint8_t kDefaultExpectedMajorVersion = 7;
    static constexpr uint8_t kDefaultBufferCnt = 8;
    static constexpr double kDefaultTimeoutSecs = 2.0;

    // Checks in order: buffer_cnt, then timeout_secs; the first failure is returned.
    static std::expected<RmiDriverConfig, RmiError> create(
        IpAddress address, uint8_t expected_major_version = kDefaultExpectedMajorVersion,
        std::vector<SoftwareOptions> software_options = {}, uint8_t buffer_cnt = kDefaultBufferCnt,
        double timeout_secs = kDefaultTimeoutSecs);

    const IpAddress& address() const { return address_; }
    std::string address_text() const { return address_.to_string(); }
    uint8_t expected_major_version() const { return expected_major_version_; }
    const std::vector<SoftwareOptions>& software_options() const { return software_options_; }
    uint8_t buffer_cnt() const { return buffer_cnt_; }
    Duration timeout() const { return timeout_; }
    double timeout_secs() const { return timeout_.as_seconds(); }

    // Setters: a refused value leaves the stored one unchanged.
    // "Invalid IP address: invalid IP address syntax" for text that is neither address form.
    std::expected<void, RmiError> set_address_text(std::string_view text);
    void set_expected_major_version(uint8_t version) { expected_major_version_ = version; }
    void set_software_options(std::vector<SoftwareOptions> options) {
        software_options_ = std::move(options);
    }
    std::expected<void, RmiError> set_buffer_cnt(uint8_t buffer_cnt);
    std::expected<void, RmiError> set_timeout_secs(double secs);

  private:
    explicit RmiDriverConfig(IpAddress address) : address_(address) {}

    IpAddress address_;
    uint8_t expected_major_version_ = kDefaultExpectedMajorVersion;
    std::vector<SoftwareOptions> software_options_;
    uint8_t buffer_cnt_ = kDefaultBufferCnt;
    Duration timeout_{2, 0};
};

}  // namespace kelvane::rmi
