// Tests of the RMI connection settings: addresses, defaults and value checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rmi/config.hpp"

namespace kelvane::rmi {
namespace {

// Unwraps without checking; callers pass only literal addresses that are known to parse.
IpAddress addr(std::string_view text) {
    return IpAddress::parse(text).value();
}

// IPv6 text comes out lowercase, without leading zeros, and with the longest zero run shortened to
// "::" (the first run on a tie). A lone zero group is never shortened, and a ::ffff: prefix keeps
// dotted IPv4, while other embedded IPv4 prints as hex groups. The family is taken from whether
// the input contains a colon.
TEST(IpAddress, ParsesAndPrintsBothFamilies) {
    const std::pair<std::string, std::string> cases[] = {
        {"10.0.0.2", "10.0.0.2"},
        {"255.255.255.255", "255.255.255.255"},
        {"::1", "::1"},
        {"::", "::"},
        {"1::", "1::"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},       // the longer run wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"FE80::ABCD", "fe80::abcd"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::1.2.3.4", "::102:304"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        auto a = IpAddress::parse(text);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->to_string(), shown);
        EXPECT_EQ(a->family(),
                  text.find(':') == std::string::npos ? IpAddress::Family::V4 : IpAddress::Family::V6);
    }
}

// Host names, stray spaces, zone suffixes, brackets, short or overlong addresses and out-of-range
// octets all fail with one shared message.
TEST(IpAddress, RefusesHostNamesAndMalformedText) {
    const std::string_view bads[] = {
        "robot.local", "",         "1.2.3", "256.1.1.1",         " 1.2.3.4",
        "1.2.3.4 ",    "::1%eth0", "[::1]", "1:2:3:4:5:6:7:8:9", std::string_view("1.2.3.4\0x", 9)};
    for (std::string_view bad : bads) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        auto a = IpAddress::parse(bad);
        ASSERT_FALSE(a);
        EXPECT_EQ(address_error_text(a.error()), "invalid IP address syntax");
    }
}

// Only 4- or 16-byte spans are accepted; 0, 5 and 15 bytes are refused.
TEST(IpAddress, FromPackedBytes) {
    const uint8_t v4[] = {127, 0, 0, 2};
    EXPECT_EQ(IpAddress::from_packed(v4)->to_string(), "127.0.0.2");
    uint8_t v6[16] = {};
    v6[15] = 1;
    EXPECT_EQ(IpAddress::from_packed(v6)->to_string(), "::1");
    EXPECT_EQ(IpAddress::from_packed(v6)->bytes().size(), 16u);
    for (std::size_t len : {0u, 5u, 15u}) {
        auto a = IpAddress::from_packed(std::span<const uint8_t>(v6, len));
        ASSERT_FALSE(a);
        EXPECT_EQ(address_error_text(a.error()), "invalid packed length");
    }
}

// Duration holds whole seconds and nanoseconds, as the 0.25 s case below shows ({0, 250000000}).
TEST(RmiDriverConfig, Defaults) {
    auto c = RmiDriverConfig::create(addr("10.0.0.2"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->address_text(), "10.0.0.2");
    EXPECT_EQ(c->expected_major_version(), 7);
    EXPECT_TRUE(c->software_options().empty());
    EXPECT_EQ(c->buffer_cnt(), 8);
    EXPECT_EQ(c->timeout_secs(), 2.0);
    EXPECT_EQ(c->timeout(), (Duration{2, 0}));
}

TEST(RmiDriverConfig, KeepsWhatItWasGiven) {
    // Option values are arbitrary integers cast to the enum, and they are kept in their given
    // order.
    const std::vector opts{static_cast<SoftwareOptions>(921), static_cast<SoftwareOptions>(640)};
    auto c = RmiDriverConfig::create(addr("::1"), 0, opts, 1, 0.25);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->address_text(), "::1");
    EXPECT_EQ(c->expected_major_version(), 0);
    EXPECT_EQ(c->software_options(), opts);
    EXPECT_EQ(c->buffer_cnt(), 1);
    EXPECT_EQ(c->timeout(), (Duration{0, 250000000}));
}

struct CreateCase {
    uint8_t buffer_cnt;
    double timeout_secs;
    std::string error;
};

// A zero buffer count is reported even when the timeout is also bad. Timeouts of zero or below,
// including -inf, are "not positive", while +inf, NaN and 2^64 seconds or more get the "too big"
// message.
TEST(RmiDriverConfig, ConstructorChecksBufferCountFirstThenTimeOut) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string too_big =
        "Rmi packet structure error: timeout_secs must be a finite number of seconds below 2^64";
    const CreateCase cases[] = {
        {0, 0.0, "Rmi packet structure error: buffer_cnt must be at least 1"},
        {0, 2.0, "Rmi packet structure error: buffer_cnt must be at least 1"},
        {8, 0.0, "Rmi packet structure error: timeout_secs must be positive"},
        {8, -1.0, "Rmi packet structure error: timeout_secs must be positive"},
        {8, -inf, "Rmi packet structure error: timeout_secs must be positive"},
        {8, inf, too_big},
        {8, std::nan(""), too_big},
        {8, 18446744073709551616.0, too_big},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.error + " / " + std::to_string(c.timeout_secs));
        auto r = RmiDriverConfig::create(addr("10.0.0.2"), 7, {}, c.buffer_cnt, c.timeout_secs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), RmiErrorKind::PacketStructure);
        EXPECT_EQ(r.error().text(), c.error);
    }
    // Positive but below half a nanosecond: a zero duration, accepted here.
    auto tiny = RmiDriverConfig::create(addr("10.0.0.2"), 7, {}, 8, 1e-10);
    ASSERT_TRUE(tiny);
    EXPECT_TRUE(tiny->timeout().is_zero());
}

// A refused setter returns an error and leaves the value it had. The setter's timeout message
// differs from create's ("Timeout" rather than "timeout_secs"), and NaN is refused here as well.
TEST(RmiDriverConfig, RefusedSettersKeepTheOldValue) {
    auto c = RmiDriverConfig::create(addr("10.0.0.2")).value();

    auto t = c.set_timeout_secs(0.0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "Rmi packet structure error: Timeout must be positive");
    EXPECT_FALSE(c.set_timeout_secs(std::nan("")));
    EXPECT_EQ(c.timeout_secs(), 2.0);
    ASSERT_TRUE(c.set_timeout_secs(0.1));
    EXPECT_EQ(c.timeout_secs(), 0.1);

    auto b = c.set_buffer_cnt(0);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "Rmi packet structure error: buffer_cnt must be at least 1");
    EXPECT_EQ(c.buffer_cnt(), 8);
    ASSERT_TRUE(c.set_buffer_cnt(255));
    EXPECT_EQ(c.buffer_cnt(), 255);

    auto a = c.set_address_text("robot.local");
    ASSERT_FALSE(a);
    // The address error wraps address_error_text inside the packet-structure prefix.
    EXPECT_EQ(a.error().text(), "Rmi packet structure error: Invalid IP address: invalid IP address syntax");
    EXPECT_EQ(c.address_text(), "10.0.0.2");
    ASSERT_TRUE(c.set_address_text("2001:db8::7"));
    EXPECT_EQ(c.address().family(), IpAddress::Family::V6);

    // The major-version setter has no check, so 0 is kept.
    c.set_expected_major_version(0);
    EXPECT_EQ(c.expected_major_version(), 0);
}

// A copy keeps its own settings, so a later change to the original does not reach it.
TEST(RmiDriverConfig, CopiesAreIndependent) {
    auto c = RmiDriverConfig::create(addr("10.0.0.2")).value();
    const RmiDriverConfig driver_copy = c;
    ASSERT_TRUE(c.set_timeout_secs(0.1));
    EXPECT_EQ(driver_copy.timeout_secs(), 2.0);
}

// Reported versions above 255 clamp to 255. The major check fails only when the robot's version is
// lower than expected; equal or higher passes.
TEST(ControllerVersion, SaturatesAndChecksTheMajorVersion) {
    const std::pair<uint64_t, uint8_t> cases[] = {
        {0, 0}, {7, 7}, {255, 255}, {256, 255}, {65535, 255}, {std::numeric_limits<uint64_t>::max(), 255}};
    for (const auto& [reported, held] : cases) EXPECT_EQ(saturate_version(reported), held) << reported;

    auto low = check_robot_major(6, 7);
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error().kind(), RmiErrorKind::Init);
    EXPECT_EQ(low.error().text(), "Failed to initialize: Robot major version 6 is lower than expected 7");
    EXPECT_TRUE(check_robot_major(7, 7));
    EXPECT_TRUE(check_robot_major(9, 7));
    EXPECT_TRUE(check_robot_major(0, 0));
}

}  // namespace
}  // namespace kelvane::rmi
