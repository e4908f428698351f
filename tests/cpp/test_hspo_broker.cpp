// HSPO broker: listen addresses, the global slot's lifecycle, and datagrams sent over loopback
// reaching (or not reaching) the registered receivers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hspo/broker.hpp"
#include "hspo_datagrams.hpp"
#include "log_capture.hpp"

namespace kelvane::hspo {
namespace {

using testing::Datagram;
using testing::joint_datagram;
using testing::tcp_datagram;
using testing::var_datagram;

constexpr std::chrono::seconds kPatience(5);  // bound on waits for packets that must come

// family is checked only for addresses expected to parse.
struct AddrCase {
    const char* text;
    bool valid;
    int family;
};

TEST(HspoListenAddress, Parse) {
    // IPv4 needs dotted digits and a port of at most 65535; IPv6 needs brackets, with an optional
    // scope after % that must not be empty. Host names, an IPv4 address in brackets and
    // unbracketed IPv6 are refused.
    const AddrCase cases[] = {
        {"127.0.0.1:9000", true, AF_INET},
        {"0.0.0.0:0", true, AF_INET},
        {"[::1]:9000", true, AF_INET6},
        {"[::]:65535", true, AF_INET6},
        {"[fe80::1%2]:9000", true, AF_INET6},
        {"localhost:9000", false, 0},
        {"127.0.0.1", false, 0},
        {"127.0.0.1:", false, 0},
        {"127.0.0.1:65536", false, 0},
        {"127.0.0.1:-1", false, 0},
        {"::1:9000", false, 0},
        {"[::1%]:9000", false, 0},
        {"[127.0.0.1]:9000", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        const auto a = parse_socket_addr(c.text);
        EXPECT_EQ(a.has_value(), c.valid) << c.text;
        if (a) {
            EXPECT_EQ(a->family(), c.family) << c.text;
            // A parsed address keeps its input text unchanged.
            EXPECT_EQ(a->text, c.text);
        }
    }
    const auto scoped = parse_socket_addr("[fe80::1%7]:1234");
    ASSERT_TRUE(scoped);
    // The scope number after % goes into sin6_scope_id, and the port is stored in network byte
    // order, hence ntohs.
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(scoped->storage);
    EXPECT_EQ(sin6.sin6_scope_id, 7u);
    EXPECT_EQ(ntohs(sin6.sin6_port), 1234);
}

// A UDP socket on a loopback address, for sending datagrams or holding a port.
class UdpSocket {
  public:
    // Port 0 lets the kernel choose one; getsockname reads back the port actually bound, and
    // port() reports it.
    explicit UdpSocket(const char* ip, uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket() { ::close(fd_); }
    uint16_t port() const { return port_; }
    void send_to(uint16_t port, const std::vector<uint8_t>& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The probe socket closes on return, so the port was free a moment ago but another socket may take
// it before the broker binds.
uint16_t free_port() {
    UdpSocket probe("127.0.0.1");
    return probe.port();
}

IpAddress ip(const char* text) {
    return *IpAddress::parse(text);
}

Duration secs(uint64_t s) {
    return Duration{s, 0};
}

// Runs a broker on a free loopback port for one test, and removes it afterwards.
class HspoBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = free_port();
        // Each fixture test gets a fresh broker on its own port; TearDown removes it even when a
        // test fails.
        ASSERT_TRUE(initialize_broker("127.0.0.1:" + std::to_string(port_), std::nullopt));
    }
    void TearDown() override { destroy_broker(true); }

    uint16_t port_ = 0;
};

TEST(HspoBrokerSlot, NoBrokerMeansNoReceivers) {
    // With no broker, destroying it with either argument does nothing and leaves the error flag
    // unset.
    destroy_broker(true);
    destroy_broker(false);  // nothing to destroy, twice
    EXPECT_FALSE(has_broker_errored());
    // Without a broker, registration gives nullptr instead of a receiver.
    EXPECT_EQ(register_receiver(ip("127.0.0.1"), 8, secs(1)), nullptr);
}

TEST(HspoBrokerSlot, InvalidListenAddressChangesNothing) {
    // A host name is refused as InvalidAddress before any broker exists, so registration still
    // fails.
    EXPECT_EQ(initialize_broker("localhost:9000", std::nullopt).error(), InitError::InvalidAddress);
    EXPECT_EQ(register_receiver(ip("127.0.0.1"), 8, secs(1)), nullptr);
}

TEST(HspoBrokerSlot, StartStopAndSecondInitializeIsANoOp) {
    const uint16_t port = free_port();
    log::detail::reset_for_test(log::Level::Info);
    testing::StderrCapture capture;
    ASSERT_TRUE(initialize_broker("127.0.0.1:" + std::to_string(port), std::nullopt));
    EXPECT_FALSE(has_broker_errored());
    // The second call still returns success, yet the log below shows one start and only the first
    // port's address.
    ASSERT_TRUE(initialize_broker("127.0.0.1:1", std::nullopt));  // ignored, whatever the address
    auto rx = register_receiver(ip("127.0.0.1"), 128, secs(1));
    EXPECT_NE(rx, nullptr);
    destroy_broker(true);
    const auto lines = capture.stop();
    // Restores the default level so later tests do not inherit Info.
    log::detail::reset_for_test();
    auto count = [&](std::string_view text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Initializing HSPO broker"), 1);
    EXPECT_EQ(count("addr=127.0.0.1:" + std::to_string(port)), 1);
    EXPECT_EQ(count("HSPO broker initialized"), 1);
    EXPECT_EQ(count("HSPO registering receiver"), 1);
    EXPECT_EQ(count("buffer_size=128"), 1);
    EXPECT_EQ(count("Destroying HSPO broker"), 1);
    EXPECT_EQ(count("HSPO broker thread exited cleanly"), 1);
    // After destroy, the slot is empty again and registration returns nullptr.
    EXPECT_EQ(register_receiver(ip("127.0.0.1"), 8, secs(1)), nullptr);
    // The receiver made before stays usable: its queues are closed and empty.
    EXPECT_FALSE(rx->tcp->pop_timeout(std::nullopt).has_value());
}

TEST(HspoBrokerSlot, PortInUseFailsTheStart) {
    UdpSocket holder("127.0.0.1");
    log::detail::reset_for_test(log::Level::Error);
    testing::StderrCapture capture;
    // The returned error names the address, while the thread's single log line omits it; both end
    // with the OS error text.
    const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
    const auto failed = initialize_broker(addr, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, InitError::BindFailed);
    EXPECT_EQ(failed.error().text, "Failed to bind socket to " + addr + ": Address already in use (os error 98)");
    const auto lines = capture.stop();
    log::detail::reset_for_test();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HSPO broker thread exited with error"), std::string::npos);
    EXPECT_NE(lines[0].find("Failed to bind socket: Address already in use (os error 98)"), std::string::npos);
    // A start that fails to bind leaves no broker and does not set the error flag.
    EXPECT_FALSE(has_broker_errored());
    EXPECT_EQ(register_receiver(ip("127.0.0.1"), 8, secs(1)), nullptr);
}

TEST(HspoBrokerSlot, DestroyWithoutWaitingReturns) {
    ASSERT_TRUE(initialize_broker("127.0.0.1:" + std::to_string(free_port()), std::nullopt));
    auto rx = register_receiver(ip("127.0.0.1"), 8, secs(1));
    ASSERT_NE(rx, nullptr);
    // destroy_broker(false) returns at once; the receiver taken before it stays valid.
    destroy_broker(false);
    // The thread ends on its own within one wait period and closes the queues.
    EXPECT_FALSE(rx->var->pop_timeout(std::nullopt).has_value());
}

TEST_F(HspoBrokerTest, EachKindReachesItsQueue) {
    auto rx = register_receiver(ip("127.0.0.1"), 8, secs(60));
    ASSERT_NE(rx, nullptr);
    UdpSocket sender("127.0.0.1");
    sender.send_to(port_, tcp_datagram(1, 1000).bytes);
    // One datagram of each kind goes only to its own queue; clocks 0, 1 and 2 belong to the pose,
    // joint and variable streams in that order.
    sender.send_to(port_, joint_datagram(1, 1000, {1, 2, 3}).bytes);
    sender.send_to(port_, var_datagram(1, 1000).bytes);
    const auto t = rx->tcp->pop_timeout(kPatience);
    const auto j = rx->joint->pop_timeout(kPatience);
    const auto v = rx->var->pop_timeout(kPatience);
    ASSERT_TRUE(t && j && v);
    EXPECT_EQ(t->x, 1.0f);
    EXPECT_EQ(j->joints[2], 3.0f);
    EXPECT_EQ(v->data[0], 0.5f);
    // A received datagram sets the shared connected flag.
    EXPECT_TRUE(rx->connected->load());
    // Each stream's clock knows its packet.
    EXPECT_TRUE(rx->clocks[0]->system_time_of(t->index, t->clock, t->generation).has_value());
    EXPECT_TRUE(rx->clocks[1]->system_time_of(j->index, j->clock, j->generation).has_value());
    EXPECT_TRUE(rx->clocks[2]->system_time_of(v->index, v->clock, v->generation).has_value());
}

TEST_F(HspoBrokerTest, BadDatagramsAreDroppedAndTheNextGoodOneArrives) {
    auto rx = register_receiver(ip("127.0.0.1"), 64, secs(60));
    ASSERT_NE(rx, nullptr);
    UdpSocket sender("127.0.0.1");
    const std::vector<std::vector<uint8_t>> bad = {
        {0x01},
        Datagram().header(1, 2, 3, 1).cut(13).bytes,
        Datagram().header(1, 2, 3, 2).pad(60).bytes,
        tcp_datagram(5, 5).cut(47).bytes,
        joint_datagram(5, 5, {}).cut(59).bytes,
        var_datagram(5, 5).cut(53).bytes,
        std::vector<uint8_t>(4000, 0xFF),
    };
    for (const auto& b : bad) sender.send_to(port_, b);
    auto oversized = tcp_datagram(9, 9000, 42.0f);
    oversized.pad(3000);
    sender.send_to(port_, oversized.bytes);  // cut to the receive buffer, still a pose
    // Sent last from the same socket: once it is popped, every earlier datagram has been handled,
    // so the try_pop checks below do not race the broker.
    sender.send_to(port_, var_datagram(10, 10000).bytes);
    const auto v = rx->var->pop_timeout(kPatience);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->index, 10u);
    const auto t = rx->tcp->try_pop();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->x, 42.0f);
    // Exactly one pose got through, the padded one, and no joint or variable packet came from the
    // bad datagrams.
    EXPECT_FALSE(rx->tcp->try_pop().has_value());
    EXPECT_FALSE(rx->joint->try_pop().has_value());
    EXPECT_FALSE(rx->var->try_pop().has_value());
    EXPECT_FALSE(has_broker_errored());
}

TEST_F(HspoBrokerTest, RoutingBySourceAddress) {
    auto mine = register_receiver(ip("127.0.0.2"), 8, secs(60));
    auto other = register_receiver(ip("127.0.0.3"), 8, secs(60));
    auto twin = register_receiver(ip("127.0.0.2"), 8, secs(60));
    ASSERT_TRUE(mine && other && twin);
    UdpSocket from3("127.0.0.3");
    UdpSocket from4("127.0.0.4");  // nobody registered
    UdpSocket from2("127.0.0.2");
    from4.send_to(port_, tcp_datagram(1, 1, 4.0f).bytes);
    from3.send_to(port_, tcp_datagram(1, 1, 3.0f).bytes);
    from2.send_to(port_, tcp_datagram(1, 1, 2.0f).bytes);
    const auto a = mine->tcp->pop_timeout(kPatience);
    const auto b = twin->tcp->pop_timeout(kPatience);
    const auto c = other->tcp->pop_timeout(kPatience);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->x, 2.0f);
    EXPECT_EQ(b->x, 2.0f);
    EXPECT_EQ(c->x, 3.0f);
    EXPECT_FALSE(mine->tcp->try_pop().has_value());
    EXPECT_FALSE(other->tcp->try_pop().has_value());
    // Separate clocks for the two receivers of one address.
    EXPECT_NE(mine->clocks[0], twin->clocks[0]);
}

TEST_F(HspoBrokerTest, FullQueueDropsItsOldest) {
    // Queue capacity 2: poses 1, 2 and 3 arrive, the oldest is dropped and 2 and 3 remain in
    // order.
    auto rx = register_receiver(ip("127.0.0.1"), 2, secs(60));
    ASSERT_NE(rx, nullptr);
    UdpSocket sender("127.0.0.1");
    for (uint32_t i = 1; i <= 3; ++i) sender.send_to(port_, tcp_datagram(i, i * 1000).bytes);
    // The variable datagram is sent last, so popping it bounds the wait for the poses.
    sender.send_to(port_, var_datagram(1, 1).bytes);  // the pose datagrams are handled before it
    ASSERT_TRUE(rx->var->pop_timeout(kPatience));
    const auto first = rx->tcp->try_pop();
    const auto second = rx->tcp->try_pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->index, 2u);
    EXPECT_EQ(second->index, 3u);
}

TEST_F(HspoBrokerTest, BackwardPacketsAreHeldBack) {
    auto rx = register_receiver(ip("127.0.0.1"), 32, secs(60));
    ASSERT_NE(rx, nullptr);
    UdpSocket sender("127.0.0.1");
    sender.send_to(port_, tcp_datagram(100, 100000).bytes);
    // Index 50 after 100 runs backwards and is dropped, so only the first pose is queued.
    sender.send_to(port_, tcp_datagram(50, 50000).bytes);  // runs backwards: dropped
    sender.send_to(port_, var_datagram(1, 1).bytes);
    ASSERT_TRUE(rx->var->pop_timeout(kPatience));
    ASSERT_TRUE(rx->tcp->try_pop().has_value());
    EXPECT_FALSE(rx->tcp->try_pop().has_value());
}

TEST_F(HspoBrokerTest, ReleasedReceiverIsForgotten) {
    auto rx = register_receiver(ip("127.0.0.1"), 8, secs(60));
    ASSERT_NE(rx, nullptr);
    // The weak pointer expiring right after reset shows the broker holds no strong reference to
    // the receiver.
    std::weak_ptr<ReceiverState> gone = rx;
    auto queue = rx->tcp;  // kept past the receiver, to see the broker let go of it
    rx.reset();
    EXPECT_TRUE(gone.expired());
    // The next sweep removes the registration and closes its queues.
    EXPECT_FALSE(queue->pop_timeout(std::nullopt).has_value());
    EXPECT_TRUE(queue->is_closed());
}

TEST_F(HspoBrokerTest, ConnectionTimesOut) {
    // The timeout is zero seconds plus a fraction, so a single datagram marks the receiver
    // connected only briefly.
    auto rx = register_receiver(ip("127.0.0.1"), 8, Duration{0, 1000000});
    ASSERT_NE(rx, nullptr);
    EXPECT_FALSE(rx->connected->load());
    UdpSocket sender("127.0.0.1");
    sender.send_to(port_, var_datagram(1, 1).bytes);
    ASSERT_TRUE(rx->var->pop_timeout(kPatience));
    // Without further datagrams the sweep clears the flag; wait for that, bounded.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    // The wait is bounded by kPatience and polls every millisecond, so a sweep that never clears
    // the flag fails instead of hanging.
    while (rx->connected->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(rx->connected->load());
}

}  // namespace
}  // namespace kelvane::hspo
