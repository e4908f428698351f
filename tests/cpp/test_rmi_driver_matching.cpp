// Tests of the RMI driver against a controller played by hand on a loopback address: each reply settles the
// request it names, commands are never held behind instructions, an abort ends the instructions before it,
// neither a refused request nor a failed write leaves a gap in the instructions' numbers, and a handshake
// request that the socket refuses fails the connect naming that step.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "rmi/driver.hpp"

// ---- send errors on demand: a send call carrying the marked bytes fails with the chosen error

namespace {
struct SendFault {
    std::mutex mutex;
    std::string marker;  // empty: nothing is injected
    int error = 0;
    int times = 0;
};
SendFault& send_fault() {
    static SendFault fault;
    return fault;
}
bool carries(const msghdr* msg, const std::string& marker) {
    std::string bytes;
    for (std::size_t k = 0; k < msg->msg_iovlen; ++k)
        bytes.append(static_cast<const char*>(msg->msg_iov[k].iov_base), msg->msg_iov[k].iov_len);
    return bytes.find(marker) != std::string::npos;
}
}  // namespace

// Stands in for the C library's sendmsg in this test program; passes every call through unless a fault is
// armed and the call carries its marker.
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    using Real = ssize_t (*)(int, const msghdr*, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendmsg"));
    {
        SendFault& fault = send_fault();
        std::lock_guard lock(fault.mutex);
        if (fault.times > 0 && carries(msg, fault.marker)) {
            --fault.times;
            errno = fault.error;
            return -1;
        }
    }
    return real(fd, msg, flags);
}

// The same for send, which the handshake's request goes out with.
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    using Real = ssize_t (*)(int, const void*, size_t, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "send"));
    {
        SendFault& fault = send_fault();
        std::lock_guard lock(fault.mutex);
        if (fault.times > 0 &&
            std::string_view(static_cast<const char*>(buf), len).find(fault.marker) != std::string_view::npos) {
            --fault.times;
            errno = fault.error;
            return -1;
        }
    }
    return real(fd, buf, len, flags);
}

namespace kelvane::rmi {
namespace {

constexpr int kWaitMs = 10000;  // bounds every wait on the driver, so a fault fails instead of hanging

// This process's own loopback address, so the fixed handshake port is free for it.
std::string own_address() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127.83." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
}

Fd listen_on(const std::string& address, uint16_t port, uint16_t& bound) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &addr.sin_addr), 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    bound = ntohs(addr.sin_port);
    return fd;
}

Fd accept_within(const Fd& listener) {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return Fd();
    return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// The controller: answers the handshake, then reads and writes the data connection as each test says.
class Controller {
  public:
    explicit Controller(uint16_t major = 8) : major_(major) {
        uint16_t ignored = 0;
        handshake_ = listen_on(address_, kHandshakePort, ignored);
        data_ = listen_on(address_, 0, data_port_);
    }

    RmiDriverConfig config(uint8_t buffer_cnt = 8, uint8_t expected_major = 7) const {
        return *RmiDriverConfig::create(*IpAddress::parse(address_), expected_major, {}, buffer_cnt, 2.0);
    }

    void connect(RmiDriver& driver) {
        auto connected = std::async(std::launch::async, [&] { return driver.connect(); });
        Fd hs = accept_within(handshake_);
        char request[33];
        ASSERT_EQ(::recv(hs.get(), request, sizeof request, MSG_WAITALL), 33);
        const std::string reply = R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":)" +
                                  std::to_string(data_port_) + R"(,"MajorVersion":)" + std::to_string(major_) +
                                  ",\"MinorVersion\":0}\r\n";
        ASSERT_EQ(::send(hs.get(), reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
        ASSERT_TRUE(connected.get().has_value());
        peer_ = accept_within(data_);
        ASSERT_TRUE(peer_.get() >= 0);
    }

    // The next request line without its CR LF; empty when none comes in time.
    std::string read_line(int ms = kWaitMs) {
        for (;;) {
            if (auto end = buffered_.find("\r\n"); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 2);
                return line;
            }
            pollfd p{peer_.get(), POLLIN, 0};
            if (::poll(&p, 1, ms) != 1) return {};
            char buf[4096];
            const ssize_t k = ::recv(peer_.get(), buf, sizeof buf, 0);
            if (k <= 0) return {};
            buffered_.append(buf, static_cast<std::size_t>(k));
        }
    }
    // True when no line comes within `ms` milliseconds.
    bool quiet_for(int ms) { return read_line(ms).empty() && buffered_.empty(); }
    // True once the driver has closed its side, with nothing more written.
    bool sees_closed() {
        pollfd p{peer_.get(), POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return false;
        char c;
        return buffered_.empty() && ::recv(peer_.get(), &c, 1, 0) <= 0;
    }
    void write(std::string_view bytes) {
        ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

  private:
    std::string address_ = own_address();
    uint16_t major_;
    uint16_t data_port_ = 0;
    Fd handshake_, data_, peer_;
    std::string buffered_;
};

SendPacket wait_time() { return SendPacket{Instruction{FrcWaitTime{0, 1.0f}}}; }
SendPacket command(Command c) { return SendPacket{std::move(c)}; }

std::string wait_line(uint32_t seq) {
    return R"({"Instruction":"FRC_WaitTime","SequenceID":)" + std::to_string(seq) + R"(,"Time":1.0})";
}
std::string wait_reply(uint32_t seq, uint32_t error = 0) {
    return R"({"Instruction":"FRC_WaitTime","ErrorID":)" + std::to_string(error) + R"(,"SequenceID":)" +
           std::to_string(seq) + "}\r\n";
}
std::string command_reply(std::string_view name, uint32_t error = 0) {
    return R"({"Command":")" + std::string(name) + R"(","ErrorID":)" + std::to_string(error) + "}\r\n";
}
const std::string kStatusReply =
    R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":1,"ProgramStatus":1,)"
    R"("SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9})"
    "\r\n";
const std::string kJointsReply =
    R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":7,"JointAngle":{"J1":1.0,"J2":0.0,"J3":0.0,)"
    R"("J4":0.0,"J5":-90.0,"J6":0.0,"J7":0.0,"J8":0.0,"J9":0.0}})"
    "\r\n";
std::string fault(uint32_t seq) {
    return R"({"Communication":"FRC_SystemFault","SequenceID":)" + std::to_string(seq) + "}\r\n";
}
const std::string kAborted = "Rmi instruction aborted by FRC_Abort";
const std::string kUnreadable =
    "Rmi serialization error: data did not match any variant of untagged enum ResponsePacket";
const std::string kDisconnected = "Fanuc appears to be disconnected";
const std::string kUnconfirmed = "Rmi instruction not sent: the FRC_Abort after it was not confirmed";
const std::string kUnmatched =
    "The controller's replies can no longer be matched to requests; the connection was ended at the line: ";

// What a handle was settled with: the reply's name (and an instruction's number), or the error's text.
std::string outcome(const std::expected<RmiResponseHandle, RmiError>& handle) {
    if (!handle) return "refused: " + handle.error().text();
    auto r = handle->wait_timeout(Duration{10, 0});
    if (!r) return r.error().text();
    if (const auto* i = std::get_if<InstructionResponse>(&r->v))
        return std::string(r->packet_name()) + " #" + std::to_string(i->sequence_id());
    return std::string(r->packet_name());
}

// The error a request failed with, whether the driver refused it or it was settled with one.
std::string failure(const std::expected<RmiResponseHandle, RmiError>& handle) {
    if (!handle) return handle.error().text();
    auto r = handle->wait_timeout(Duration{10, 0});
    return r ? "reply " + std::string(r->packet_name()) : r.error().text();
}

TEST(RmiDriverMatching, AStatusPollAndAPositionReadDuringAMotionGetTheirOwnReplies) {
    Controller controller;
    RmiDriver driver(controller.config());
    controller.connect(driver);
    auto wait = driver.send_generic(wait_time());
    auto status = driver.send_generic(command(Command{FrcGetStatus{}}));
    auto joints = driver.send_generic(command(Command{FrcReadJointAngles{}}));
    EXPECT_EQ(controller.read_line(), wait_line(1));
    EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_GetStatus"})");
    EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_ReadJointAngles"})");
    // Commands are answered at once, the instruction once it has run.
    controller.write(kStatusReply + kJointsReply + wait_reply(1));
    EXPECT_EQ(outcome(status), "FRC_GetStatus");
    EXPECT_EQ(outcome(joints), "FRC_ReadJointAngles");
    EXPECT_EQ(outcome(wait), "FRC_WaitTime #1");
}

// Two instructions in flight, #1 and #2; the controller's lines; what each handle ends with.
struct ReplyCase {
    const char* what;
    std::string lines;
    std::string first, second;
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.what; }
};

class RepliesSettleWhatTheyName : public testing::TestWithParam<ReplyCase> {};

TEST_P(RepliesSettleWhatTheyName, TwoInstructionsInFlight) {
    const ReplyCase& c = GetParam();
    Controller controller;
    RmiDriver driver(controller.config());
    controller.connect(driver);
    auto first = driver.send_generic(wait_time());
    auto second = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(1));
    EXPECT_EQ(controller.read_line(), wait_line(2));
    controller.write(c.lines);
    EXPECT_EQ(outcome(first), c.first);
    EXPECT_EQ(outcome(second), c.second);
}

INSTANTIATE_TEST_SUITE_P(
    RmiDriverMatching, RepliesSettleWhatTheyName,
    testing::Values(
        ReplyCase{"in order", wait_reply(1) + wait_reply(2), "FRC_WaitTime #1", "FRC_WaitTime #2"},
        ReplyCase{"out of order, the first failing", wait_reply(2) + wait_reply(1, 2556941), 
                  "Fanuc returned error#: Invalid RMI Command. (2556941)", "FRC_WaitTime #2"},
        ReplyCase{"a duplicate", wait_reply(1) + wait_reply(1) + wait_reply(2), "FRC_WaitTime #1",
                  "FRC_WaitTime #2"},
        ReplyCase{"a number never sent", wait_reply(99) + wait_reply(1) + wait_reply(2), "FRC_WaitTime #1",
                  "FRC_WaitTime #2"},
        ReplyCase{"a command reply nobody waits for", kStatusReply + wait_reply(1) + wait_reply(2),
                  "FRC_WaitTime #1", "FRC_WaitTime #2"},
        ReplyCase{"an error naming the second", wait_reply(2, 2556957) + wait_reply(1), "FRC_WaitTime #1",
                  "Fanuc returned error#: Invalid sequence ID number. (2556957)"},
        ReplyCase{"a fault naming the second", fault(2) + wait_reply(1), "FRC_WaitTime #1",
                  "Rmi system fault or terminate received"},
        // JSON that names its request but does not read as its reply settles that request.
        ReplyCase{"a member of the wrong type naming the second",
                  "{\"Instruction\":\"FRC_WaitTime\",\"ErrorID\":\"0\",\"SequenceID\":2}\r\n" + wait_reply(1),
                  "FRC_WaitTime #1", kUnreadable},
        ReplyCase{"an error with a member given twice naming the second",
                  "{\"Instruction\":\"FRC_WaitTime\",\"ErrorID\":2556929,\"SequenceID\":2,"
                  "\"SequenceID\":2}\r\n" + wait_reply(1),
                  "FRC_WaitTime #1", "Fanuc returned error#: Internal System Error. (2556929)"},
        // A number beyond any range is one more field the reader cannot take: it fails the request named.
        ReplyCase{"a number beyond any range naming the second",
                  "{\"Instruction\":\"FRC_WaitTime\",\"ErrorID\":0,\"SequenceID\":2,\"Note\":1e999}\r\n" +
                      wait_reply(1),
                  "FRC_WaitTime #1", "Rmi serialization error: number out of range at line 1 column 69"},
        // Notices without a number answer the oldest request.
        ReplyCase{"a fault without a number", fault(0) + wait_reply(2), "Rmi system fault or terminate received",
                  "FRC_WaitTime #2"},
        ReplyCase{"a terminate notice", "{\"Communication\":\"FRC_Terminate\"}\r\n" + wait_reply(2),
                  "Rmi system fault or terminate received", "FRC_WaitTime #2"},
        // An instruction's reply without its number names no request: the connection ends, and says why.
        ReplyCase{"an instruction reply without a number",
                  "{\"Instruction\":\"FRC_WaitTime\"}\r\n" + wait_reply(2),
                  kUnmatched + "{\"Instruction\":\"FRC_WaitTime\"}",
                  kUnmatched + "{\"Instruction\":\"FRC_WaitTime\"}"},
        ReplyCase{"an instruction reply with its number as text",
                  "{\"Instruction\":\"FRC_WaitTime\",\"ErrorID\":2556943,\"SequenceID\":\"2\"}\r\n" +
                      wait_reply(1) + wait_reply(2),
                  kUnmatched + "{\"Instruction\":\"FRC_WaitTime\",\"ErrorID\":2556943,\"SequenceID\":\"2\"}",
                  kUnmatched + "{\"Instruction\":\"FRC_WaitTime\",\"ErrorID\":2556943,\"SequenceID\":\"2\"}"},
        // A command's name that is no command of the protocol, spoilt on the way, may have been meant for any
        // command: it names no request.
        ReplyCase{"a command reply whose name is no command",
                  "{\"Command\":\"FRC_GetStatuz\",\"ErrorID\":0}\r\n" + wait_reply(1) + wait_reply(2),
                  kUnmatched + "{\"Command\":\"FRC_GetStatuz\",\"ErrorID\":0}",
                  kUnmatched + "{\"Command\":\"FRC_GetStatuz\",\"ErrorID\":0}"},
        // A notice of the controller's own that the driver does not know answers nothing: dropped.
        ReplyCase{"an unknown notice", "{\"Communication\":\"FRC_Hello\"}\r\n" + wait_reply(1) + wait_reply(2),
                  "FRC_WaitTime #1", "FRC_WaitTime #2"},
        // The request with that number, under another name: the mismatched state.
        ReplyCase{"another instruction's name",
                  "{\"Instruction\":\"FRC_Call\",\"ErrorID\":0,\"SequenceID\":1}\r\n" + wait_reply(2),
                  "Response has not been fulfilled yet", "FRC_WaitTime #2"}),
    [](const testing::TestParamInfo<ReplyCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// With the window full of motions, commands still go out at once; a successful abort settles every
// instruction sent before it, written or waiting, and later instructions go out as usual.
TEST(RmiDriverMatching, AnAbortWithTheWindowFullIsWrittenAtOnceAndEndsTheInstructionsBeforeIt) {
    Controller controller;
    RmiDriver driver(controller.config(2));
    controller.connect(driver);
    auto first = driver.send_generic(wait_time());
    auto second = driver.send_generic(wait_time());
    auto waiting = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(1));
    EXPECT_EQ(controller.read_line(), wait_line(2));
    auto status = driver.send_generic(command(Command{FrcGetStatus{}}));
    EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_GetStatus"})");
    auto abort = driver.send_generic(command(Command{FrcAbort{}}));
    EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_Abort"})");
    controller.write(kStatusReply + command_reply("FRC_Abort"));
    EXPECT_EQ(outcome(status), "FRC_GetStatus");
    EXPECT_EQ(outcome(abort), "FRC_Abort");
    for (const auto* h : {&first, &second, &waiting}) EXPECT_EQ(outcome(*h), kAborted);
    EXPECT_TRUE(controller.quiet_for(100));  // the waiting instruction is never written
    // Numbered on from the last one written: #3 never reached the wire.
    auto next = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(3));
    controller.write(wait_reply(3));
    EXPECT_EQ(outcome(next), "FRC_WaitTime #3");
}

// The instructions an abort drops or keeps from the wire are settled before the abort itself: a caller that
// sees the abort answered sees them ended. A waiter that looks in a loop sees the abort the moment it is
// settled, so the order shows.
TEST(RmiDriverMatching, ASuccessfulAbortHasSettledWhatItEndedBeforeItsOwnHandle) {
    Controller controller;
    RmiDriver driver(controller.config(2));
    controller.connect(driver);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::vector<RmiResponseHandle> waits;
        for (int k = 0; k < 5; ++k) waits.push_back(*driver.send_generic(wait_time()));
        EXPECT_EQ(controller.read_line(), wait_line(2 * round + 1));
        EXPECT_EQ(controller.read_line(), wait_line(2 * round + 2));
        auto abort = driver.send_generic(command(Command{FrcAbort{}}));
        ASSERT_TRUE(abort.has_value());
        EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_Abort"})");
        controller.write(command_reply("FRC_Abort"));
        while (!abort->is_set()) {
        }
        for (const RmiResponseHandle& w : waits) EXPECT_TRUE(w.is_set());
        for (const RmiResponseHandle& w : waits) EXPECT_EQ(w.get().error().text(), kAborted);
    }
}

// A data-less error reply to a command fails that command alone: an instruction in flight and a second
// command of the same name each get their own replies.
TEST(RmiDriverMatching, AnErrorReplyWithoutDataFailsOnlyTheCommandItNames) {
    Controller controller;
    RmiDriver driver(controller.config());
    controller.connect(driver);
    auto wait = driver.send_generic(wait_time());
    auto first = driver.send_generic(command(Command{FrcReadJointAngles{}}));
    auto second = driver.send_generic(command(Command{FrcReadJointAngles{}}));
    EXPECT_EQ(controller.read_line(), wait_line(1));
    for (int k = 0; k < 2; ++k) EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_ReadJointAngles"})");
    controller.write(command_reply("FRC_ReadJointAngles", 2556929) + kJointsReply + wait_reply(1));
    EXPECT_EQ(outcome(first), "Fanuc returned error#: Internal System Error. (2556929)");
    EXPECT_EQ(outcome(second), "FRC_ReadJointAngles");
    EXPECT_EQ(outcome(wait), "FRC_WaitTime #1");
}

// Instructions queued before an abort on the wire wait for its answer. A refused abort most likely stopped
// the robot all the same: what was queued before it is settled and never written, what the controller holds
// stays in flight, and the numbers go on from the last one written.
struct AbortFailure {
    const char* what;
    std::string line;
    std::string error;
    friend void PrintTo(const AbortFailure& c, std::ostream* os) { *os << c.what; }
};

class AbortFailures : public testing::TestWithParam<AbortFailure> {};

TEST_P(AbortFailures, KeepTheInstructionsQueuedBeforeItFromTheWire) {
    const AbortFailure& c = GetParam();
    Controller controller;
    RmiDriver driver(controller.config(1));
    controller.connect(driver);
    auto first = driver.send_generic(wait_time());
    auto waiting = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(1));
    auto abort = driver.send_generic(command(Command{FrcAbort{}}));
    EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_Abort"})");
    controller.write(c.line);
    EXPECT_EQ(outcome(abort), c.error);
    EXPECT_EQ(outcome(waiting), kUnconfirmed);
    EXPECT_TRUE(controller.quiet_for(100));
    EXPECT_FALSE(first->is_set());
    controller.write(wait_reply(1));
    EXPECT_EQ(outcome(first), "FRC_WaitTime #1");
    auto next = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(2));
    controller.write(wait_reply(2));
    EXPECT_EQ(outcome(next), "FRC_WaitTime #2");
}

INSTANTIATE_TEST_SUITE_P(
    RmiDriverMatching, AbortFailures,
    testing::Values(AbortFailure{"refused", command_reply("FRC_Abort", 2556943),
                                 "Fanuc returned error#: Invalid Controller State. (2556943)"}),
    [](const testing::TestParamInfo<AbortFailure>& info) { return info.param.what; });

// An abort's reply that cannot be read leaves unknown which instructions the controller still holds: the
// connection ends, so nothing stays in the window and nothing queued before the abort is ever written.
TEST(RmiDriverMatching, AnAbortWhoseReplyCannotBeReadEndsTheConnection) {
    for (const std::string line : {R"({"Command":"FRC_Abort","ErrorID":null})", R"({"Command":"FRC_Abort")"}) {
        SCOPED_TRACE(line);
        Controller controller;
        RmiDriver driver(controller.config(1));
        controller.connect(driver);
        auto first = driver.send_generic(wait_time());
        auto waiting = driver.send_generic(wait_time());
        EXPECT_EQ(controller.read_line(), wait_line(1));
        auto abort = driver.send_generic(command(Command{FrcAbort{}}));
        EXPECT_EQ(controller.read_line(), R"({"Command":"FRC_Abort"})");
        controller.write(line + "\r\n" + wait_reply(1));
        for (const auto* h : {&first, &waiting, &abort}) EXPECT_EQ(outcome(*h), kUnmatched + line);
        EXPECT_FALSE(driver.is_connected());
        EXPECT_TRUE(controller.quiet_for(100));
    }
}

TEST(RmiDriverMatching, AnInstructionRefusedBeforeTheWireTakesNoNumber) {
    Controller controller(3);  // FRC_Call needs major version 4
    RmiDriver driver(controller.config(8, 3));
    controller.connect(driver);
    auto first = driver.send_generic(wait_time());
    auto refused = driver.send_generic(SendPacket{Instruction{FrcCall{0, "MAIN"}}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), RmiErrorKind::FeatureGate);
    auto second = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(1));
    EXPECT_EQ(controller.read_line(), wait_line(2));
    controller.write(wait_reply(1) + wait_reply(2));
    EXPECT_EQ(outcome(second), "FRC_WaitTime #2");
}

// A send refused for want of memory is tried again with the same bytes; any other send error ends the
// connection, so nothing after the failed line is ever written.
struct SendErrorCase {
    const char* what;
    int error;
    bool transient;
    friend void PrintTo(const SendErrorCase& c, std::ostream* os) { *os << c.what; }
};

class SendErrors : public testing::TestWithParam<SendErrorCase> {};

TEST_P(SendErrors, OnTheSecondInstruction) {
    const SendErrorCase& c = GetParam();
    Controller controller;
    RmiDriver driver(controller.config());
    controller.connect(driver);
    auto first = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(1));
    {
        std::lock_guard lock(send_fault().mutex);
        send_fault().marker = "\"SequenceID\":2,";
        send_fault().error = c.error;
        send_fault().times = 3;
    }
    auto second = driver.send_generic(wait_time());
    auto third = driver.send_generic(wait_time());
    if (c.transient) {
        EXPECT_EQ(controller.read_line(), wait_line(2));
        EXPECT_EQ(controller.read_line(), wait_line(3));
        controller.write(wait_reply(1) + wait_reply(2) + wait_reply(3));
        EXPECT_EQ(outcome(first), "FRC_WaitTime #1");
        EXPECT_EQ(outcome(second), "FRC_WaitTime #2");
        EXPECT_EQ(outcome(third), "FRC_WaitTime #3");
    } else {
        EXPECT_TRUE(controller.sees_closed());
        for (const auto* h : {&first, &second}) EXPECT_EQ(outcome(*h), kDisconnected);
        // The runner may end the connection before the third is handed over, while it is, or after: the
        // third fails with the disconnect error whichever it is, refused by the driver or settled.
        EXPECT_EQ(failure(third), kDisconnected);
        EXPECT_FALSE(driver.is_connected());
    }
    std::lock_guard lock(send_fault().mutex);
    send_fault().times = 0;
}

INSTANTIATE_TEST_SUITE_P(RmiDriverMatching, SendErrors,
                         testing::Values(SendErrorCase{"ENOBUFS", ENOBUFS, true},
                                         SendErrorCase{"ENOMEM", ENOMEM, true},
                                         SendErrorCase{"EPIPE", EPIPE, false},
                                         SendErrorCase{"ECONNRESET", ECONNRESET, false}),
                         [](const testing::TestParamInfo<SendErrorCase>& info) { return info.param.what; });

// The handshake's request that the socket refuses fails the connect with a text naming the step, of the
// class the system's error gives (a reset is an OSError), or a time-out when the socket took nothing in time.
struct HandshakeSendCase {
    const char* what;
    int error;
    IoErrorKind kind;
    PyExceptionKind exception;
    const char* text;
    friend void PrintTo(const HandshakeSendCase& c, std::ostream* os) { *os << c.what; }
};

class HandshakeSendErrors : public testing::TestWithParam<HandshakeSendCase> {};

TEST_P(HandshakeSendErrors, NameTheStep) {
    const HandshakeSendCase& c = GetParam();
    Controller controller;  // takes the connection in its queue: the request fails before any answer is due
    RmiDriver driver(controller.config());
    {
        std::lock_guard lock(send_fault().mutex);
        send_fault().marker = R"({"Communication":"FRC_Connect"})";
        send_fault().error = c.error;
        send_fault().times = 1;
    }
    auto connected = driver.connect();
    {
        std::lock_guard lock(send_fault().mutex);
        send_fault().times = 0;
    }
    ASSERT_FALSE(connected.has_value());
    ASSERT_NE(connected.error().io_error(), nullptr);
    EXPECT_EQ(connected.error().io_error()->kind(), c.kind);
    const PyExceptionSpec raised = python_exception_of(connected.error());
    EXPECT_EQ(raised.kind, c.exception);
    EXPECT_EQ(raised.message, c.text);
    EXPECT_FALSE(driver.is_connected());
}

INSTANTIATE_TEST_SUITE_P(
    RmiDriverMatching, HandshakeSendErrors,
    testing::Values(
        HandshakeSendCase{"ECONNRESET", ECONNRESET, IoErrorKind::ConnectionReset, PyExceptionKind::OSError,
                          "Sending the connect request on port 16001 failed: Connection reset by peer (os error 104)"},
        HandshakeSendCase{"EPIPE", EPIPE, IoErrorKind::BrokenPipe, PyExceptionKind::OSError,
                          "Sending the connect request on port 16001 failed: Broken pipe (os error 32)"},
        HandshakeSendCase{"EAGAIN", EAGAIN, IoErrorKind::TimedOut, PyExceptionKind::TimeoutError,
                          "The controller did not take the connect request on port 16001 within 2 s"}),
    [](const testing::TestParamInfo<HandshakeSendCase>& info) { return info.param.what; });

// The reset sequence goes out past a window full of instructions the controller dropped, each reply reaches
// its own request, and the dropped instructions are settled by the abort.
TEST(RmiDriverMatching, AFullResetWorksOnAControllerThatDroppedItsInstructions) {
    Controller controller;
    RmiDriver driver(controller.config(2));
    controller.connect(driver);
    auto first = driver.send_generic(wait_time());
    auto second = driver.send_generic(wait_time());
    auto waiting = driver.send_generic(wait_time());
    EXPECT_EQ(controller.read_line(), wait_line(1));
    EXPECT_EQ(controller.read_line(), wait_line(2));
    auto reset = std::async(std::launch::async, [&] { return driver.send_full_reset(Duration{5, 0}); });
    for (const char* name : {"FRC_Reset", "FRC_Abort", "FRC_Reset"}) {
        EXPECT_EQ(controller.read_line(), std::string(R"({"Command":")") + name + "\"}");
        controller.write(command_reply(name));
    }
    EXPECT_EQ(outcome(reset.get()), "FRC_Reset");
    for (const auto* h : {&first, &second, &waiting}) EXPECT_EQ(outcome(*h), kAborted);
}

}  // namespace
}  // namespace kelvane::rmi
