// Tests of the Stream Motion driver core: local port choice and calls without a connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// True once the thread of this process with kernel id `tid` has slept in a few samples in a row: blocked
// in its wait, not on its way there.
bool settles_asleep(pid_t tid, Clock::time_point give_up) {
    int asleep = 0;
    while (asleep < 3) {
        if (Clock::now() >= give_up) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto end = line.rfind(')');
        const bool sleeping = end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
        asleep = sleeping ? asleep + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Several control loops may wait on one driver's status signal: a disconnect wakes every one of them at
// once, where waking one would leave the others to their own deadlines. These waits have no slice to come
// back at, so only the wake-up can end them in time.
TEST(StmoDriver, DisconnectWakesEveryWaiterOnTheStatusSignal) {
    constexpr size_t kWaiters = 2;
    constexpr auto kPatience = std::chrono::seconds(15);  // failure guard only: the wake-up comes at once
    StreamMotionDriver d(*IpAddress::parse("127.0.0.9"), 1, false);
    ASSERT_TRUE(d.connect(std::nullopt));
    ASSERT_TRUE(d.enter_control_loop());
    const std::shared_ptr<StatusSignal> signal = *d.active_status_signal();
    std::array<std::atomic<pid_t>, kWaiters> tids{};
    std::atomic<size_t> woken{0};
    std::atomic<size_t> ended{0};
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&, i] {
            const uint64_t seen = signal->listen();  // before the disconnect: its notification is not missed
            const auto deadline = Clock::now() + 4 * kPatience;
            tids[i] = gettid();
            if (signal->wait(seen, deadline)) ++woken;
            ++ended;
        });
    const auto give_up = Clock::now() + kPatience;
    for (auto& tid : tids) {
        while (tid.load() == 0 && Clock::now() < give_up) std::this_thread::yield();
        EXPECT_TRUE(tid.load() != 0 && settles_asleep(tid.load(), give_up))
            << "a waiter never settled into its wait";
    }
    d.disconnect();
    while (ended.load() < kWaiters && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(woken.load(), kWaiters) << "the disconnect left a waiter asleep";
    // A waiter left asleep is released here, so the test ends either way.
    while (ended.load() < kWaiters) {
        signal->notify_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& w : waiters) w.join();
}

}  // namespace
}  // namespace kelvane::stmo
