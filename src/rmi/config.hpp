// Settings of one RMI connection (RmiDriverConfig) with their checks, and the controller address type.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/slot.hpp"
#include "rmi/errors.hpp"

namespace kelvane::rmi {

// Controller software options, valued by their option numbers; the members are defined with the feature
// gates. A configuration only stores and copies them.
enum class SoftwareOptions : std::uint16_t;

enum class AddressError : uint8_t { InvalidSyntax, InvalidPackedLength };
// "invalid IP address syntax" / "invalid packed length".
std::string_view address_error_text(AddressError error);

// An IPv4 or IPv6 address (no host names, no scope).
class IpAddress {
  public:
    enum class Family : uint8_t { V4, V6 };

    // Dotted decimal for version 4, the standard text forms for version 6.
    static std::expected<IpAddress, AddressError> parse(std::string_view text);
    // Network-order bytes: 4 give a version 4 address, 16 a version 6 address.
    static std::expected<IpAddress, AddressError> from_packed(std::span<const uint8_t> bytes);

    Family family() const { return family_; }
    // Network-order bytes, 4 or 16 of them.
    std::span<const uint8_t> bytes() const { return {bytes_.data(), family_ == Family::V4 ? 4u : 16u}; }
    // Dotted decimal, or the RFC 5952 form for version 6 (IPv4-mapped addresses as ::ffff:a.b.c.d).
    std::string to_string() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

  private:
    IpAddress(Family family, std::array<uint8_t, 16> bytes) : family_(family), bytes_(bytes) {}
    Family family_ = Family::V4;
    std::array<uint8_t, 16> bytes_{};
};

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
