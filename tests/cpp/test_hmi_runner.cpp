// Tests of the HMI driver and runner against an in-process controller on a loopback port: the handshake's
// sequence numbers, a 257th request that must wait for the sequence byte it shares with the first, messages
// written together and cut short by a full socket, and requests that race the runner going to sleep.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// The driver's connect: INIT, the fixed second request, then "CLRASG".
void answer_handshake(int fd, Bytes& in) {
    if (read_exact(fd, in, 56)) write_all(fd, encode(expected_init_reply()));
    if (read_exact(fd, in, 56)) write_all(fd, resp_for(1));
    if (read_exact(fd, in, 56)) write_all(fd, resp_for(in[2]));
}

// Answers the handshake, takes `requests` requests of 56 bytes, then answers with one reply for `reply_seq`
// and waits for the driver to hang up.
void controller(int listen_fd, size_t requests, uint16_t reply_seq) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Bytes in;
    answer_handshake(fd, in);
    if (read_exact(fd, in, 56 * requests)) write_all(fd, resp_for(reply_seq));
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
}

// Answers the handshake, takes 256 requests, answers the first of them only, then takes one more request and
// answers it under the same sequence byte; then waits for the driver to hang up. `taken` counts the requests
// that arrived before the first answer.
void controller_for_a_reused_byte(int listen_fd, uint8_t first_seq, std::atomic<size_t>& taken) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Bytes in;
    answer_handshake(fd, in);
    size_t n = 0;
    while (n < 256 && read_exact(fd, in, 56)) ++n;
    // A 257th request written now would be the fault: give it time to show up before answering.
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char extra;
    if (::recv(fd, &extra, 1, MSG_PEEK) > 0) ++n;
    taken = n;
    wait = timeval{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    write_all(fd, resp_for(first_seq));
    if (read_exact(fd, in, 56) && in[2] == first_seq) write_all(fd, resp_for(first_seq));
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
}

// Answers the handshake, then every request but the first after it; once the driver hangs up, takes a second
// connection and answers its handshake and requests.
void controller_that_never_answers_one(int listen_fd) {
    for (int round = 0; round < 2; ++round) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        Bytes in;
        answer_handshake(fd, in);
        for (bool first = round == 0; read_exact(fd, in, 56); first = false) {
            if (!first) write_all(fd, resp_for(in[2]));
        }
        ::close(fd);
    }
}

// A request the controller never answers holds back the one that reuses its byte, and everything behind it;
// once the controller has answered the rest it falls silent, and after a bounded silence the connection ends,
// so every handle settles and a reconnect starts afresh.
TEST(HmiDriverLoopback, AControllerSilentTooLongEndsTheConnection) {
    LoopbackListener l;
    ASSERT_NE(l.port, 0);
    std::thread peer(controller_that_never_answers_one, l.fd.get());
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    ASSERT_TRUE(driver.connect(10.0, std::nullopt, l.port));
    std::vector<HmiHandle<void>> handles;
    for (int i = 0; i < 301; ++i) handles.push_back(driver.clear_alarms().value());
    // The bound, with room to spare.
    const Duration patience{static_cast<uint64_t>(runner_detail::kSilenceLimit.count()) + 10, 0};
    const auto last = handles[300].wait_timeout(patience);
    ASSERT_FALSE(last);
    ASSERT_EQ(last.error(), HmiError::not_connected());
    EXPECT_EQ(handles[0].get().error(), HmiError::not_connected());
    for (size_t i = 1; i < 256; ++i) EXPECT_TRUE(handles[i].get().has_value()) << i;
    for (size_t i = 256; i < handles.size(); ++i) EXPECT_EQ(handles[i].get().error(), HmiError::not_connected()) << i;
    EXPECT_FALSE(driver.is_connected());
    ASSERT_TRUE(driver.connect(10.0, std::nullopt, l.port));
    auto after = driver.clear_alarms();
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->wait_timeout(Duration{10, 0}));
    EXPECT_TRUE(after->get().has_value());
    ASSERT_TRUE(driver.disconnect());
    peer.join();
}

TEST(HmiDriverLoopback, TheRequestThatReusesAnAwaitedByteWaitsForItsReply) {
    LoopbackListener l;
    ASSERT_NE(l.port, 0);
    std::atomic<size_t> taken{0};
    std::thread peer(controller_for_a_reused_byte, l.fd.get(), 3, std::ref(taken));
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    auto connected = driver.connect(10.0, std::nullopt, l.port);
    ASSERT_TRUE(connected);
    EXPECT_EQ(driver.sequence(), 3);
    std::vector<HmiHandle<void>> handles;
    for (int i = 0; i < 257; ++i) handles.push_back(driver.clear_alarms().value());
    // The first reply for byte 3 answers the first request; only then is the 257th written, and the second
    // reply for byte 3 answers it.
    EXPECT_TRUE(handles[0].wait_timeout(Duration{30, 0}));
    EXPECT_TRUE(handles[256].wait_timeout(Duration{30, 0}));
    EXPECT_EQ(taken.load(), 256u);
    ASSERT_TRUE(driver.disconnect());
    // The runner's end fails what it still holds.
    EXPECT_EQ(handles[1].get().error(), HmiError::not_connected());
    EXPECT_EQ(handles[255].get().error(), HmiError::not_connected());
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

// Answers the handshake, then every request at once, for as long as the driver stays.
void echoing_controller(int listen_fd) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Bytes in;
    if (read_exact(fd, in, 56)) write_all(fd, encode(expected_init_reply()));
    if (read_exact(fd, in, 56)) write_all(fd, resp_for(1));
    while (read_exact(fd, in, 56)) write_all(fd, resp_for(in[2]));
    ::close(fd);
}

// Answers the handshake, then reads nothing for a while, so the driver's writes fill the socket and are cut
// short; then frames everything that arrives and answers each message. `texts` gets each message's payload
// in arrival order, `seqs` its sequence byte.
void slow_reading_controller(int listen_fd, size_t messages, std::vector<std::string>& texts,
                             std::vector<uint8_t>& seqs) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Bytes in;
    if (read_exact(fd, in, 56)) write_all(fd, encode(expected_init_reply()));
    if (read_exact(fd, in, 56)) write_all(fd, resp_for(1));
    if (read_exact(fd, in, 56)) write_all(fd, resp_for(in[2]));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MessageFramer framer;
    std::vector<uint8_t> chunk(65536);
    while (texts.size() < messages) {
        const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (r <= 0) break;
        framer.push(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(r)));
        for (;;) {
            auto next = framer.next();
            if (!next || !*next) {
                if (!next) texts.push_back("undecodable");
                break;
            }
            const std::span<const uint8_t> payload = (*next)->payload();
            texts.emplace_back(payload.begin(), payload.end());
            seqs.push_back((*next)->seq_byte());
            write_all(fd, resp_for((*next)->seq_byte()));
        }
    }
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
}

TEST(HmiDriverLoopback, MessagesWrittenTogetherAndCutShortArriveWholeAndInOrder) {
    LoopbackListener l;
    ASSERT_NE(l.port, 0);
    // Far more than the socket buffers hold while the controller is not reading: sends are cut short in the
    // middle of a message, and the runner goes on with its rest before anything else.
    constexpr size_t kMessages = 120;
    std::vector<std::string> texts;
    std::vector<uint8_t> seqs;
    std::thread peer(slow_reading_controller, l.fd.get(), kMessages, std::ref(texts), std::ref(seqs));
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    ASSERT_TRUE(driver.connect(10.0, std::nullopt, l.port));
    std::vector<std::string> sent;
    std::vector<HmiHandle<void>> handles;
    for (size_t i = 0; i < kMessages; ++i) {
        // Odd lengths, so message ends fall anywhere in the kernel's buffers.
        sent.push_back(std::string(60000 - i * 7, static_cast<char>('A' + i % 26)));
        const std::string text[] = {sent.back()};
        handles.push_back(driver.write_command(0, text).value());
    }
    for (size_t i = 0; i < kMessages; ++i) EXPECT_TRUE(handles[i].wait_timeout(Duration{30, 0})) << i;
    ASSERT_TRUE(driver.disconnect());
    peer.join();
    ASSERT_EQ(texts.size(), kMessages);
    for (size_t i = 0; i < kMessages; ++i) {
        EXPECT_EQ(texts[i], sent[i]) << i;
        EXPECT_EQ(seqs[i], static_cast<uint8_t>(3 + i)) << i;
    }
}

TEST(HmiDriverLoopback, RequestsRacingTheRunnersSleepAreNotLeftForItsNextPoll) {
    // The runner marks itself awake, and the driver skips waking it meanwhile. A request sent just before it
    // goes to sleep must still be seen at once: lost, it would wait for the runner's next poll time-out.
    LoopbackListener l;
    ASSERT_NE(l.port, 0);
    std::thread peer(echoing_controller, l.fd.get());
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    ASSERT_TRUE(driver.connect(10.0, std::nullopt, l.port));
    constexpr int kRounds = 3000;
    int slow = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Back to back, and after pauses of a few microseconds that let the runner get to different points
        // on its way to sleep.
        const auto pause_end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(250 * (i % 40));
        while (std::chrono::steady_clock::now() < pause_end) {
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto handle = driver.clear_alarms().value();
        ASSERT_TRUE(handle.wait_timeout(Duration{10, 0})) << i;
        // A lost wake-up costs the whole poll time-out (96 ms); a busy machine costs far less, and seldom.
        if (std::chrono::steady_clock::now() - t0 >= runner_detail::kPollLimit * 9 / 10) ++slow;
    }
    EXPECT_LE(slow, kRounds / 20);
    ASSERT_TRUE(driver.disconnect());
    peer.join();
}

}  // namespace
}  // namespace kelvane::hmi
