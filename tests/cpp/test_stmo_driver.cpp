// Tests of the Stream Motion driver core: local port choice and calls without a connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stmo/driver.hpp"
#include "stmo_datagrams.hpp"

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

// A controller on a loopback address of its own at the controller's port: it answers each version
// request with its version, after a status of its own when asked to (one sent before the reply).
struct Controller {
    int fd = -1;
    IpAddress addr = *IpAddress::parse("127.0.0.1");
    sockaddr_in driver{};
    std::atomic<bool> driver_known{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> status_before_reply{false};
    std::atomic<bool> answer_versions{true};  // false: a start times out
    std::thread answering;

    Controller() {
        for (int host = 100; host < 250 && fd < 0; ++host) {
            fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kControllerPort);
            a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                addr = *IpAddress::parse("127.0.0." + std::to_string(host));
            } else {
                ::close(fd);
                fd = -1;
            }
        }
        answering = std::thread([this] { answer(); });
    }
    ~Controller() {
        quit = true;
        answering.join();
        if (fd >= 0) ::close(fd);
    }
    void answer() {
        uint8_t buf[256];
        while (!quit.load() && fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 4) continue;
            if (!driver_known.load()) {
                driver = from;
                driver_known = true;
            }
            // A version request; the rest needs no answer here.
            if (buf[3] != 6 || !answer_versions.load()) continue;
            if (status_before_reply.load()) status(1);
            send(testing::kVersionReply);
        }
    }
    void send(const std::vector<uint8_t>& b) {
        if (!driver_known.load()) return;  // no one to send to yet; the load also orders `driver`
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&driver), sizeof driver);
    }
    void status(uint32_t seq, uint8_t bits = 0x03, uint32_t time_stamp = 0) {
        send(testing::status_datagram(seq, bits, time_stamp));
    }
};

// Holds the I/O thread in the telemetry call of the first packet each predicate picks (one it sends,
// one it decoded), each time until let go.
struct Hold : StmoTelemetrySink {
    std::function<bool(const TxPackets&)> at_send = [](const TxPackets&) { return false; };
    std::function<bool(const RxPackets&)> at_receive = [](const RxPackets&) { return false; };
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    int released = 0;
    bool send_held = false;     // the I/O thread's own
    bool receive_held = false;  // the I/O thread's own
    void on_start() override {}
    void on_send(const TxPackets& p, uint64_t, uint32_t) override {
        if (!send_held && at_send(p)) {
            send_held = true;
            wait();
        }
    }
    void on_receive(const RxPackets& p, uint64_t, uint32_t) override {
        if (!receive_held && at_receive(p)) {
            receive_held = true;
            wait();
        }
    }
    void wait() {
        std::unique_lock lock(m);
        const int n = ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return released >= n; });
    }
    // True once the thread has been held `n` times in all.
    bool until_held(int n, Clock::time_point give_up) {
        std::unique_lock lock(m);
        return cv.wait_until(lock, give_up, [&] { return held >= n; });
    }
    void release() {
        std::lock_guard lock(m);
        ++released;
        cv.notify_all();
    }
};

// start() with a long time-out, the held I/O thread let go only once this thread sleeps inside it.
auto start_released_asleep(StreamMotionDriver& d, Hold& hold, Clock::time_point give_up) {
    const pid_t self = gettid();
    std::thread releaser([&] {
        settles_asleep(self, give_up);
        hold.release();
    });
    auto started = d.start(Duration{30, 0});
    releaser.join();
    return started;
}

bool is_status(const RxPackets& p, uint32_t seq, uint32_t time_stamp = 0) {
    const auto* s = std::get_if<RobotStatusPacket>(&p);
    return s != nullptr && s->seq == seq && s->time_stamp == time_stamp;
}

std::vector<uint32_t> seqs(const std::vector<RobotStatusPacket>& statuses) {
    std::vector<uint32_t> out;
    for (const auto& s : statuses) out.push_back(s.seq);
    return out;
}

// A status the host had before start() was called belongs to the old session and stays there to
// pull, even when the I/O thread reads it only once the start is on its way; one the controller
// sent after it took the start, before its reply, is dropped.
TEST(StmoDriver, AStatusHereBeforeAStartStaysToPullOneSentAfterTheStartIsDropped) {
    constexpr auto kPatience = std::chrono::seconds(30);  // failure guard only
    Controller controller;
    ASSERT_GE(controller.fd, 0) << "no loopback address free for the controller";
    auto hold = std::make_shared<Hold>();
    hold->at_send = [](const TxPackets& p) { return std::holds_alternative<StopPacket>(p); };
    StreamMotionDriver d(controller.addr, 1, false);
    d.set_telemetry(hold);
    ASSERT_TRUE(d.connect(std::nullopt));
    ASSERT_TRUE(d.start(Duration{30, 0}));
    d.pull_states();
    d.stop();
    const auto give_up = Clock::now() + kPatience;
    ASSERT_TRUE(hold->until_held(1, give_up));
    controller.status(1000);  // the old session's, in the driver's socket before the next start
    controller.status_before_reply = true;
    // Let go once this thread waits in start(): past the look at what had come in, so the I/O
    // thread reads the old status only after that.
    const auto started = start_released_asleep(d, *hold, give_up);
    ASSERT_TRUE(started);
    EXPECT_EQ(seqs(d.pull_states()), std::vector<uint32_t>{1000});
    d.disconnect();
}

// A start that timed out (the controller never answered) leaves the I/O thread waiting for that
// start's reply. The next start() must still keep what the host had before it went out: a status
// read meanwhile used to be dropped as soon as start() set its flag, as if sent after the new start.
TEST(StmoDriver, AfterAStartThatTimedOutAStatusHereBeforeTheNextStartStaysToPull) {
    constexpr auto kPatience = std::chrono::seconds(30);  // failure guard only
    Controller controller;
    ASSERT_GE(controller.fd, 0) << "no loopback address free for the controller";
    controller.answer_versions = false;
    auto hold = std::make_shared<Hold>();
    hold->at_receive = [](const RxPackets& p) { return is_status(p, 999); };
    StreamMotionDriver d(controller.addr, 1, false);
    d.set_telemetry(hold);
    ASSERT_TRUE(d.connect(std::nullopt));
    const auto timed_out = d.start(Duration{0, 50'000'000});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "Timeout");
    controller.answer_versions = true;
    const auto give_up = Clock::now() + kPatience;
    while (!controller.driver_known.load() && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // it has heard the start
    controller.status(999);
    ASSERT_TRUE(hold->until_held(1, give_up));  // the thread reads it before the next start
    controller.status(1000);                    // and this one behind it
    // Let go once this thread waits in start(): its flag is set, its start not yet taken.
    const auto started = start_released_asleep(d, *hold, give_up);
    ASSERT_TRUE(started);
    EXPECT_EQ(seqs(d.pull_states()), (std::vector<uint32_t>{999, 1000}));
    d.disconnect();
}

// A controller that numbers its statuses afresh: the numbers of the new numbering repeat those of
// statuses still stored. The thread offers a status before it hands it over; a loop that looked in
// between used to be handed the older stored status with the offered number.
TEST(StmoDriver, TheLoopIsHandedTheStatusOfferedNotAnOlderOneWithItsNumber) {
    constexpr auto kPatience = std::chrono::seconds(30);  // failure guard only
    Controller controller;
    ASSERT_GE(controller.fd, 0) << "no loopback address free for the controller";
    auto hold = std::make_shared<Hold>();
    // Held as the set-point answering the new numbering's status 6 goes out (before the offer), then
    // as the status after it is read (the offer made, status 6 not yet handed over).
    hold->at_send = [](const TxPackets& p) {
        const auto* m = std::get_if<MotionCommandPacket>(&p);
        return m != nullptr && m->seq == 6;
    };
    hold->at_receive = [](const RxPackets& p) { return is_status(p, 7, 207); };
    StreamMotionDriver d(controller.addr, 1, false);
    d.set_telemetry(hold);
    ASSERT_TRUE(d.connect(std::nullopt));
    ASSERT_TRUE(d.start(Duration{30, 0}));
    ASSERT_TRUE(d.enter_control_loop());
    const auto signal = *d.active_status_signal();
    const auto give_up = Clock::now() + kPatience;
    const auto until = [&](auto done) {
        while (!done()) {
            if (Clock::now() >= give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    // The old numbering, not ready for commands: each offered (none taken), none answered.
    for (uint32_t seq = 1; seq <= 10; ++seq) controller.status(seq, 0x00, 100 + seq);
    ASSERT_TRUE(until([&] { return signal->offered().seq == 10u; }));
    ASSERT_TRUE(d.command_motion({MotionCommandPacket{}}));  // waits for a status ready for it
    // The new numbering from 3: three left unanswered, the fourth (6) answered.
    for (uint32_t seq = 3; seq <= 5; ++seq) {
        controller.status(seq, 0x03, 200 + seq);
        ASSERT_TRUE(until([&] { return d.stats()[static_cast<size_t>(Stat::stale_statuses)] == seq - 2; }));
    }
    controller.status(6, 0x03, 206);
    ASSERT_TRUE(hold->until_held(1, give_up));
    controller.status(7, 0x03, 207);
    hold->release();
    ASSERT_TRUE(hold->until_held(2, give_up));
    ASSERT_EQ(signal->offered().seq, 6u);
    if (const auto taken = d.take_offered_status()) {
        EXPECT_EQ(taken->seq, 6u);
        EXPECT_EQ(taken->time_stamp, 206u) << "handed the old numbering's status 6";
    }
    hold->release();
    std::optional<RobotStatusPacket> taken;
    ASSERT_TRUE(until([&] { return (taken = d.take_offered_status()).has_value(); }));
    EXPECT_GE(taken->time_stamp, 206u);
    d.disconnect();
}

}  // namespace
}  // namespace kelvane::stmo
