// Tests of the HMI driver and runner against an in-process controller on a loopback port: the handshake's
// sequence numbers and a sequence byte reused by the 257th request in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "hmi/driver.hpp"
#include "loopback_listener.hpp"

namespace kelvane::hmi {
namespace {

using test::LoopbackListener;

bool read_exact(int fd, Bytes& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void write_all(int fd, const Bytes& b) {
    size_t put = 0;
    while (put < b.size()) {
        const ssize_t w = ::send(fd, b.data() + put, b.size() - put, MSG_NOSIGNAL);
        if (w <= 0) return;
        put += static_cast<size_t>(w);
    }
}

Bytes resp_for(uint16_t seq) {
    Message m;
    m.header.pkt_type = PktType::Receive;
    m.header.seq1 = seq;
    m.header.seq2 = static_cast<uint8_t>(seq);
    m.header.msg_type = MsgTyp::Resp;
    m.body = RespBody{};
    return encode(m);
}

// Answers the handshake, takes `requests` requests of 56 bytes, then answers with one reply for `reply_seq`
// and waits for the driver to hang up.
void controller(int listen_fd, size_t requests, uint16_t reply_seq) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Bytes in;
    if (read_exact(fd, in, 56)) write_all(fd, encode(expected_init_reply()));
    if (read_exact(fd, in, 56)) write_all(fd, resp_for(1));
    if (read_exact(fd, in, 56)) write_all(fd, resp_for(in[2]));
    if (read_exact(fd, in, 56 * requests)) write_all(fd, resp_for(reply_seq));
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
}

TEST(HmiDriverLoopback, SequenceByteReusedByThe257thRequestInFlight) {
    LoopbackListener l;
    ASSERT_NE(l.port, 0);
    std::thread peer(controller, l.fd.get(), 257, 3);
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    auto connected = driver.connect(10.0, std::nullopt, l.port);
    ASSERT_TRUE(connected);
    EXPECT_EQ(driver.sequence(), 3);
    std::vector<HmiHandle<void>> handles;
    for (int i = 0; i < 257; ++i) handles.push_back(driver.clear_alarms().value());
    // The reply for byte 3 settles the latest request filed under it, never the displaced first one.
    EXPECT_TRUE(handles[256].wait_timeout(Duration{30, 0}));
    EXPECT_EQ(handles[0].get().error(), HmiError::response_not_fulfilled());
    ASSERT_TRUE(driver.disconnect());
    // The runner's end fails what it still holds; the displaced handle is no longer among them.
    EXPECT_EQ(handles[1].get().error(), HmiError::not_connected());
    EXPECT_EQ(handles[0].get().error(), HmiError::response_not_fulfilled());
    EXPECT_EQ(handles[0].wait_timeout(Duration{}).error(), HmiError::timeout());
    peer.join();
}

TEST(HmiDriverLoopback, RequestsAfterTheEndAreRefused) {
    LoopbackListener l;
    ASSERT_NE(l.port, 0);
    std::thread peer(controller, l.fd.get(), 0, 9);  // one stray reply for a byte nothing awaits
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    ASSERT_TRUE(driver.connect(10.0, std::nullopt, l.port));
    EXPECT_TRUE(driver.is_connected());
    ASSERT_TRUE(driver.disconnect());
    EXPECT_FALSE(driver.is_connected());
    EXPECT_EQ(driver.clear_alarms().error(), HmiError::not_connected());
    EXPECT_EQ(driver.send_message(init_request()).error(), HmiError::not_connected());
    peer.join();
}

}  // namespace
}  // namespace kelvane::hmi
