// Tests of the Stream Motion driver core: local port choice and calls without a connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "stmo/driver.hpp"

namespace kelvane::stmo {
namespace {

TEST(StmoDriver, WithoutConnection) {
    StreamMotionDriver d(*IpAddress::parse("127.0.0.9"), 0, false);
    EXPECT_EQ(d.buffer_size_before_drain(), 1);
    EXPECT_EQ(StreamMotionDriver(*IpAddress::parse("127.0.0.9"), 200, false).buffer_size_before_drain(), 10);
    EXPECT_EQ(d.stats(), StmoStatsValues{});
    EXPECT_EQ(d.start(Duration{}).error().text(), "Not connected");
    EXPECT_EQ(d.command_motion({}).error().text(), "Not connected");
    EXPECT_EQ(d.fetch_movement_limits(0).error().text(), "Not connected");
    EXPECT_EQ(d.enter_control_loop().error().text(), "Not connected");
    EXPECT_EQ(d.wait_for_command_position(Duration{}).error().text(), "Not connected");
    d.stop();
    d.disconnect();
}

// Holds a UDP or TCP socket of either family on `port`; -1 when the port is not free to us.
int hold(int family, int type, uint16_t port) {
    const int fd = ::socket(family, type, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(StmoDriver, LocalPortSkipsPortsInUseByAnyProbe) {
    // Other processes may hold ports of the range too; the test only checks that ours are skipped.
    std::set<uint16_t> held;
    std::vector<int> fds;
    const int a = hold(AF_INET, SOCK_DGRAM, 57000);
    const int b = hold(AF_INET6, SOCK_STREAM, 57001);
    if (a >= 0) held.insert(57000), fds.push_back(a);
    if (b >= 0) held.insert(57001), fds.push_back(b);
    StreamMotionDriver d(*IpAddress::parse("127.0.0.9"), 1, false);
    ASSERT_TRUE(d.connect(std::nullopt));
    EXPECT_TRUE(d.is_connected());
    EXPECT_GE(d.local_port(), 57000);
    EXPECT_FALSE(held.contains(d.local_port()));
    d.disconnect();
    EXPECT_FALSE(d.is_connected());
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kelvane::stmo
