// IPv4 and IPv6 addresses of controllers and listeners: parsing, packed bytes, text forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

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

}  // namespace kelvane
