// Tests of the RMI runner thread against a plain loopback peer: matching, framing across reads, bad lines,
// the in-flight limit, every way of ending, and the telemetry hook.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "log_capture.hpp"
#include "loopback_listener.hpp"
#include "rmi/runner.hpp"

namespace kelvane::rmi {
namespace {

// Stands in for the packet model. A reply is {"Name": "...", "ErrorID": n, "SequenceID": k}: with a
// "SequenceID" it answers that instruction; "FRC_Terminate" and "FRC_SystemFault" without one are notices for
// the oldest request; a line that is not JSON, or has no "Name", names nothing;
// "FRC_Connect" and "FRC_Disconnect" answer communication requests, every other name a command. A request is
// its line's name.
struct ToyReply {
    std::string name;
    uint32_t id = 0;
    std::optional<uint32_t> sequence_id;
    std::string_view packet_name() const { return name; }
    uint32_t error_id() const { return id; }
};

struct ToyPackets {
    using Send = std::string;
    using Reply = ToyReply;
    // A reply with a member "Bad" does not read, but names what it would name as a reply.
    static std::expected<ToyReply, UnreadReply> decode_reply(std::string_view line) {
        auto value = json::parse_complete(line);
        if (!value)
            return std::unexpected(UnreadReply{
                RmiError::from_json_failure(value.error().message, value.error().line, value.error().column),
                ReplyTarget{}, {}, 0});
        const json::Value* name = value->find("Name");
        if (name == nullptr || !name->is_string())
            return std::unexpected(UnreadReply{RmiError::serialization("no name"), ReplyTarget{}, {}, 0});
        ToyReply reply{name->get_string(), 0, std::nullopt};
        if (const json::Value* id = value->find("ErrorID")) reply.id = json::as_u32(*id).value_or(0);
        if (const json::Value* seq = value->find("SequenceID")) reply.sequence_id = json::as_u32(*seq).value_or(0);
        if (value->find("Bad") != nullptr)
            return std::unexpected(
                UnreadReply{RmiError::serialization("bad member"), target_of(reply), reply.name, reply.id});
        return reply;
    }
    static ReplyTarget target_of(const ToyReply& r) {
        if (r.sequence_id) return ReplyTarget{RequestFamily::Instruction, *r.sequence_id};
        if (r.name == "FRC_Terminate" || r.name == "FRC_SystemFault") return ReplyTarget{std::nullopt, 0, true};
        if (r.name == "FRC_Connect" || r.name == "FRC_Disconnect")
            return ReplyTarget{RequestFamily::Communication};
        return ReplyTarget{RequestFamily::Command};
    }
    static void renumber(std::string&, std::string&, uint32_t) {}  // toy lines carry no number
};

using ToyRunner = Runner<ToyPackets>;
using Message = ToyRunner::Message;
using Handle = RmiHandleGeneric<ToyReply>;

constexpr int kWaitMs = 10000;  // bounds every wait on the peer, so a fault fails instead of hanging

std::string request_line(std::string_view name) {
    return rmi_string_writer("{\"Name\":\"" + std::string(name) + "\"}");
}
std::string reply_line(std::string_view name, uint32_t id = 0) {
    return rmi_string_writer("{\"Name\":\"" + std::string(name) + "\",\"ErrorID\":" + std::to_string(id) +
                             "}");
}
// An instruction's reply: its name, its number and an error number.
std::string instruction_reply(std::string_view name, uint32_t seq, uint32_t id = 0) {
    return rmi_string_writer("{\"Name\":\"" + std::string(name) + "\",\"ErrorID\":" + std::to_string(id) +
                             ",\"SequenceID\":" + std::to_string(seq) + "}");
}

// Counts the hook's calls (made on the runner thread).
struct CountingSink : TelemetrySink<std::string, ToyReply> {
    std::atomic<int> starts{0}, sends{0}, receives{0};
    void on_start() override { ++starts; }
    void on_send(const std::string&, uint64_t, uint32_t) override { ++sends; }
    void on_receive(const ToyReply&, uint64_t, uint32_t) override { ++receives; }
};

// Holds the runner inside its first on_receive until released: the runner is then stopped in the middle of a
// read step, with whatever the peer sends piling up in the socket.
struct PausingSink : TelemetrySink<std::string, ToyReply> {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    void on_start() override {}
    void on_send(const std::string&, uint64_t, uint32_t) override {}
    void on_receive(const ToyReply&, uint64_t, uint32_t) override {
        if (!std::exchange(first, false)) return;
        entered.set_value();
        released.wait();
    }
};

// A runner connected to a loopback peer that the test drives by hand, plus the driver's side of the channel.
class RunnerRig {
  public:
    explicit RunnerRig(uint8_t buffer_cnt = 8, double timeout_secs = 2.0,
                       std::shared_ptr<TelemetrySink<std::string, ToyReply>> sink = nullptr) {
        auto config =
            RmiDriverConfig::create(*IpAddress::parse("127.0.0.1"), 7, {}, buffer_cnt, timeout_secs);
        auto [sender, receiver] = make_channel<Message>();
        sender_.emplace(std::move(sender));
        owner_ = ThreadHandle::create();
        auto started = ToyRunner::start(listener_.target(), owner_.to_pass_in(), std::move(receiver), *config,
                                        std::nullopt, sink);
        EXPECT_TRUE(started.has_value());
        if (!started) return;
        owner_.set_handle(std::move(started->thread));
        owner_.set_poll_waker(std::move(started->waker));
        flags_ = owner_.to_pass_in();
        errored_ = started->errored;
        pollfd p{listener_.fd.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, kWaitMs), 1);
        peer_ = Fd(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    // A command (the default), or another kind of request.
    Handle send(std::string_view name, RequestKey key = RequestKey::command()) {
        Handle handle(name);
        sender_->send(Message::request(request_line(name), std::string(name), handle, key));
        (void)owner_.wake();
        return handle;
    }
    Handle send_instruction(std::string_view name, uint32_t seq) {
        return send(name, RequestKey::instruction(seq));
    }
    Handle send_abort() { return send("FRC_Abort", RequestKey::abort()); }
    // What disconnect does: the final line ahead of the waiting lines, then stop and join.
    Handle disconnect() {
        Handle handle("FRC_Disconnect");
        sender_->send(Message::final_line(request_line("FRC_Disconnect"), handle, true));
        owner_.join();
        return handle;
    }
    void drop() { owner_.join(); }
    void wake() { (void)owner_.wake(); }
    bool alive() const { return owner_.is_alive(); }
    // Readable from any thread, also while another one joins.
    bool stop_requested() const { return flags_.is_stop_requested(); }
    bool errored() const { return errored_ && errored_->load(); }
    Sender<Message>& sender() { return *sender_; }

    // The peer: exact bytes in, any bytes out.
    std::string read_exactly(std::size_t n) {
        std::string got;
        while (got.size() < n) {
            pollfd p{peer_.get(), POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) != 1) break;
            char buf[4096];
            const ssize_t k = ::recv(peer_.get(), buf, std::min(sizeof buf, n - got.size()), 0);
            if (k <= 0) break;
            got.append(buf, static_cast<std::size_t>(k));
        }
        return got;
    }
    std::string read_lines(std::initializer_list<std::string_view> names) {
        std::string expected;
        for (auto name : names) expected += request_line(name);
        return read_exactly(expected.size());
    }
    // Bytes already waiting, after `ms` milliseconds for more to show up.
    std::string read_available(int ms) {
        pollfd p{peer_.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return {};
        char buf[4096];
        const ssize_t k = ::recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT);
        return k > 0 ? std::string(buf, static_cast<std::size_t>(k)) : std::string();
    }
    // True once the runner has closed its side: an orderly end, or a reset when it left bytes unread.
    bool sees_closed() {
        pollfd p{peer_.get(), POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) return false;
        char c;
        return ::recv(peer_.get(), &c, 1, 0) <= 0;
    }
    void write(std::string_view bytes) {
        ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close_peer() { peer_.reset(); }
    // Sends copies of `bytes` without blocking until the socket buffers are full; the bytes sent.
    std::size_t fill_socket(std::string_view bytes) {
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return total;
            total += static_cast<std::size_t>(n);
        }
    }

  private:
    test::LoopbackListener listener_;
    Fd peer_;
    std::optional<Sender<Message>> sender_;
    ThreadHandle owner_ = ThreadHandle::create();
    ThreadHandle flags_ = owner_.to_pass_in();
    std::shared_ptr<std::atomic<bool>> errored_;
};

std::expected<ToyReply, RmiError> wait(const Handle& h) {
    return h.wait_timeout(Duration{10, 0});
}

std::string error_text(const Handle& h) {
    auto r = wait(h);
    return r ? "reply " + r->name : r.error().text();
}

TEST(RmiRunner, RepliesSettleOldestFirstAcrossSplitAndJoinedReads) {
    RunnerRig rig;
    Handle a = rig.send("FRC_A"), b = rig.send("FRC_B"), c = rig.send("FRC_C");
    EXPECT_EQ(rig.read_lines({"FRC_A", "FRC_B", "FRC_C"}),
              request_line("FRC_A") + request_line("FRC_B") + request_line("FRC_C"));
    const std::string first = reply_line("FRC_A");
    rig.write(first.substr(0, 9));  // a reply cut in the middle of a line
    EXPECT_FALSE(a.wait_timeout(Duration{0, 20'000'000}).has_value());
    rig.write(first.substr(9, first.size() - 10));                         // ... and between CR and LF
    rig.write("\n" + reply_line("FRC_B") + "\r\n" + reply_line("FRC_C"));  // an empty piece adds no line
    EXPECT_EQ(error_text(a), "reply FRC_A");
    EXPECT_EQ(error_text(b), "reply FRC_B");
    EXPECT_EQ(error_text(c), "reply FRC_C");
    EXPECT_TRUE(a.timestamp().has_value());
    EXPECT_TRUE(rig.alive());
}

// Notices without a number answer the oldest request, whatever its kind; a controller error, or text that is
// not UTF-8, stays with the request its line names.
TEST(RmiRunner, NoticesAndErrorsSettleOnlyTheirOwnRequest) {
    struct Case {
        const char* what;
        std::string line;
        std::string error;
    };
    const Case cases[] = {
        {"text that is not UTF-8", "{\"Name\":\"FRC_A\",\"Note\":\"\xff\"}\r\n", "reply FRC_A"},
        {"controller error", reply_line("FRC_A", 2556941),
         "Fanuc returned error#: Invalid RMI Command. (2556941)"},
        {"system fault without a number", reply_line("FRC_SystemFault"), "Rmi system fault or terminate received"},
        {"terminate", reply_line("FRC_Terminate"), "Rmi system fault or terminate received"},
    };
    RunnerRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle bad = rig.send("FRC_A"), good = rig.send("FRC_B");
        EXPECT_EQ(rig.read_lines({"FRC_A", "FRC_B"}).size(), 2 * request_line("FRC_A").size());
        rig.write(c.line + " \t\r\n" + reply_line("FRC_B"));  // a blank line takes no request
        EXPECT_EQ(error_text(bad), c.error);
        EXPECT_EQ(error_text(good), "reply FRC_B");
    }
}

// A line that names no request cannot be given to one: the runner ends, and every request it holds (in
// flight, waiting for the window, still in the channel) fails with one error that shows the line's start.
// The replies behind it are never handed out.
TEST(RmiRunner, ALineNamingNoRequestEndsTheRunner) {
    struct Case {
        const char* what;
        std::string line;
        std::string shown;
    };
    const std::string long_line = "{\"Note\":\"" + std::string(300, 'y');
    const Case cases[] = {
        {"not JSON", "garbage", "garbage"},
        {"no name", "{\"ErrorID\":0}", "{\"ErrorID\":0}"},
        {"not UTF-8 outside a text", "{\"Name\":\xff}", "{\"Name\":\xef\xbf\xbd}"},
        {"control characters", "\x1b[2J", "\\x1b[2J"},
        {"cut to 200 characters", long_line, long_line.substr(0, 200) + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FreshLogging fresh;
        log::detail::reset_for_test(log::Level::Error);
        testing::StderrCapture capture;
        RunnerRig rig(1);
        Handle a = rig.send("FRC_A"), i1 = rig.send_instruction("FRC_I", 1);
        Handle i2 = rig.send_instruction("FRC_I", 2);  // waits for room in the window of 1
        EXPECT_EQ(rig.read_lines({"FRC_A", "FRC_I"}).size(), 2 * request_line("FRC_A").size());
        rig.write(c.line + "\r\n" + reply_line("FRC_A") + instruction_reply("FRC_I", 1));
        const std::string ended =
            "The controller's replies can no longer be matched to requests; the connection was ended at the "
            "line: " + c.shown;
        for (const Handle* h : {&a, &i1, &i2}) EXPECT_EQ(error_text(*h), ended);
        const auto kind = wait(a).error().kind();
        EXPECT_EQ(kind, RmiErrorKind::RepliesUnmatched);
        EXPECT_FALSE(rig.alive());
        EXPECT_TRUE(rig.sees_closed());
        Handle late = rig.send("FRC_B");  // the channel is closed: settled at once
        EXPECT_EQ(error_text(late), "Fanuc appears to be disconnected");
        rig.drop();
        std::string logged;
        for (const std::string& r : capture.stop()) logged += r;
        EXPECT_NE(logged.find("ERROR"), std::string::npos);
        EXPECT_NE(logged.find("RMI reply cannot be matched to a request, ending the connection"), std::string::npos)
            << logged;
        EXPECT_NE(logged.find("RMI runner terminated with error error=" + ended), std::string::npos) << logged;
    }
}

// A line naming nothing while nothing is in flight loses track of nothing: logged and dropped.
TEST(RmiRunner, ALineNamingNoRequestWithNothingInFlightIsDropped) {
    RunnerRig rig;
    rig.write("garbage\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read before anything is in flight
    Handle a = rig.send("FRC_A");
    EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
    rig.write(reply_line("FRC_A"));
    EXPECT_EQ(error_text(a), "reply FRC_A");
    EXPECT_TRUE(rig.alive());
}

// A line that is JSON and names its request, but does not read as its reply, settles that request: with the
// controller's error when it carries one, else with the reading error. Naming nothing in flight, it settles
// nothing.
TEST(RmiRunner, ALineThatNamesItsRequestButDoesNotReadSettlesThatRequest) {
    RunnerRig rig;
    Handle a = rig.send("FRC_A"), b = rig.send("FRC_B");
    Handle i1 = rig.send_instruction("FRC_I", 1), i2 = rig.send_instruction("FRC_I", 2);
    EXPECT_EQ(rig.read_lines({"FRC_A", "FRC_B", "FRC_I", "FRC_I"}).size(), 4 * request_line("FRC_A").size());
    rig.write("{\"Name\":\"FRC_B\",\"ErrorID\":2556929,\"Bad\":1}\r\n"
              "{\"Name\":\"FRC_I\",\"SequenceID\":2,\"Bad\":1}\r\n"
              "{\"Name\":\"FRC_C\",\"ErrorID\":2556929,\"Bad\":1}\r\n" +
              reply_line("FRC_A") + instruction_reply("FRC_I", 1));
    EXPECT_EQ(error_text(a), "reply FRC_A");
    EXPECT_EQ(error_text(b), "Fanuc returned error#: Internal System Error. (2556929)");
    EXPECT_EQ(error_text(i1), "reply FRC_I");
    EXPECT_EQ(error_text(i2), "Rmi serialization error: bad member");
}

// Every event of a round trip, of a line nobody asked for and of the peer's hang-up, in order, with its
// level, target and fields (the time stamp left out).
TEST(RmiRunner, LogEventsOfARoundTripAndOfTheEnd) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Trace);
    testing::StderrCapture capture;
    const std::string reply_a = reply_line("FRC_A");
    const std::string unsolicited = " \t\r\n" + reply_line("FRC_B");
    {
        RunnerRig rig;
        Handle a = rig.send("FRC_A");
        EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
        rig.write(reply_a);
        EXPECT_EQ(error_text(a), "reply FRC_A");
        rig.write(unsolicited);
        rig.close_peer();
        while (rig.alive()) std::this_thread::yield();
    }
    std::vector<std::string> events;
    for (std::string r : capture.stop()) {
        r.erase(0, r.find(' ') + 1);           // the time stamp
        r.erase(0, r.find_first_not_of(' '));  // the level's padding
        if (!r.empty() && r.back() == '\n') r.pop_back();
        events.push_back(r);
    }
    const std::string t = "kelvane::rmi::driver: ";
    const std::vector<std::string> expected = {
        "TRACE " + t + "Writing to RMI tcp stream",
        "TRACE " + t + "Wrote packet to RMI stream writes=1",
        "TRACE " + t + "Read bytes from RMI stream len=" + std::to_string(reply_a.size()),
        "TRACE " + t + "Variadic string parsed parts=1",
        "DEBUG " + t + "RMI Runner received response response={\"Name\":\"FRC_A\",\"ErrorID\":0}",
        "TRACE " + t + "Read bytes from RMI stream len=" + std::to_string(unsolicited.size()),
        "TRACE " + t + "Variadic string parsed parts=2",
        "DEBUG " + t + "RMI Runner received response response={\"Name\":\"FRC_B\",\"ErrorID\":0}",
        "WARN " + t +
            "No response handle to match incoming response response={\"Name\":\"FRC_B\",\"ErrorID\":0}",
        "ERROR " + t + "RMI TCP stream read returned 0 bytes, connection lost",
        "ERROR " + t + "RMI runner terminated with error error=Fanuc appears to be disconnected",
    };
    EXPECT_EQ(events, expected);
}

// A request whose wake-up failed stays queued: the runner takes the channel's messages on every pass, a
// poll time-out included.
TEST(RmiRunner, ARequestQueuedWithoutAWakeUpIsStillWritten) {
    RunnerRig rig;
    EXPECT_EQ(rig.read_available(100), "");  // idle: the connection's first events are over
    Handle a("FRC_A");
    ASSERT_TRUE(
        rig.sender().send(Message::request(request_line("FRC_A"), "FRC_A", a, RequestKey::command())));
    EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
    rig.write(reply_line("FRC_A"));
    EXPECT_EQ(error_text(a), "reply FRC_A");
}

TEST(RmiRunner, InFlightLimitHoldsInstructionsUntilAReplyComes) {
    RunnerRig rig(2);
    Handle a = rig.send_instruction("FRC_A", 1), b = rig.send_instruction("FRC_B", 2),
           c = rig.send_instruction("FRC_C", 3);
    EXPECT_EQ(rig.read_lines({"FRC_A", "FRC_B"}), request_line("FRC_A") + request_line("FRC_B"));
    EXPECT_EQ(rig.read_available(100), "");  // the third waits for room
    rig.write(instruction_reply("FRC_A", 1));
    EXPECT_EQ(rig.read_lines({"FRC_C"}), request_line("FRC_C"));
    rig.write(instruction_reply("FRC_B", 2) + instruction_reply("FRC_C", 3));
    EXPECT_EQ(error_text(c), "reply FRC_C");
}

// Lines go out in the callers' order while the window has room; commands and communication requests never
// wait behind the instructions it holds, and those keep their order. Replies find their requests by name or
// number, in whatever order they come.
TEST(RmiRunner, OnlyInstructionsWaitForTheWindow) {
    RunnerRig rig(1);
    Handle i1 = rig.send_instruction("FRC_I1", 1), c1 = rig.send("FRC_C1");
    EXPECT_EQ(rig.read_lines({"FRC_I1", "FRC_C1"}), request_line("FRC_I1") + request_line("FRC_C1"));
    Handle i2 = rig.send_instruction("FRC_I2", 2), i3 = rig.send_instruction("FRC_I3", 3);
    Handle c2 = rig.send("FRC_C2"), connect = rig.send("FRC_Connect", RequestKey::communication());
    EXPECT_EQ(rig.read_lines({"FRC_C2", "FRC_Connect"}), request_line("FRC_C2") + request_line("FRC_Connect"));
    EXPECT_EQ(rig.read_available(100), "");
    rig.write(reply_line("FRC_Connect") + reply_line("FRC_C2") + reply_line("FRC_C1") +
              instruction_reply("FRC_I1", 1));
    EXPECT_EQ(rig.read_lines({"FRC_I2"}), request_line("FRC_I2"));
    rig.write(instruction_reply("FRC_I2", 2));
    EXPECT_EQ(rig.read_lines({"FRC_I3"}), request_line("FRC_I3"));
    rig.write(instruction_reply("FRC_I3", 3));
    for (const Handle* h : {&i1, &c1, &i2, &i3, &c2, &connect})
        EXPECT_EQ(error_text(*h), "reply " + std::string(h->expected_name()));
}

TEST(RmiRunner, DisconnectLineOvertakesWaitingLinesAndTheLimit) {
    RunnerRig rig(1);
    Handle a = rig.send_instruction("FRC_A", 1), b = rig.send_instruction("FRC_B", 2);
    EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
    Handle last = rig.disconnect();  // returns although FRC_A is unanswered and FRC_B waits
    EXPECT_EQ(rig.read_lines({"FRC_Disconnect"}), request_line("FRC_Disconnect"));
    EXPECT_TRUE(rig.sees_closed());  // FRC_B was never written
    for (const Handle* h : {&a, &b, &last}) EXPECT_EQ(error_text(*h), "Fanuc appears to be disconnected");
    EXPECT_FALSE(rig.alive());
    EXPECT_FALSE(rig.errored());
}

TEST(RmiRunner, DroppingEndsTheRunnerAndSettlesEverything) {
    RunnerRig rig(1);
    Handle a = rig.send_instruction("FRC_A", 1), b = rig.send_instruction("FRC_B", 2);
    EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
    rig.drop();
    EXPECT_TRUE(rig.sees_closed());
    EXPECT_EQ(error_text(a), "Fanuc appears to be disconnected");
    EXPECT_EQ(error_text(b), "Fanuc appears to be disconnected");
    // The channel is closed: a late request is refused, and the handle it carried is still settled.
    Handle late("FRC_Late");
    EXPECT_FALSE(rig.sender().send(
        Message::request(request_line("FRC_Late"), "FRC_Late", late, RequestKey::command())));
    EXPECT_EQ(error_text(late), "Fanuc appears to be disconnected");
}

TEST(RmiRunner, PeerCloseEndsTheRunner) {
    RunnerRig rig;
    Handle a = rig.send("FRC_A");
    EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
    rig.close_peer();
    EXPECT_EQ(error_text(a), "Fanuc appears to be disconnected");
    while (rig.alive()) std::this_thread::yield();  // cleared just before the handles are settled
    EXPECT_FALSE(rig.errored());
}

// A peer that never stops sending must not keep the runner reading: once a stop or a disconnect is asked for,
// the runner ends after at most one pass's share of reads, however much is still waiting in the socket.
TEST(RmiRunner, APeerThatKeepsSendingCannotHoldOffTheEnd) {
    const std::string blanks = [] {
        std::string s;
        for (int k = 0; k < 20000; ++k) s += " \r\n";
        return s;
    }();
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "disconnect" : "drop");
        testing::FreshLogging fresh;
        log::detail::reset_for_test(log::Level::Trace);
        testing::StderrCapture capture;
        auto sink = std::make_shared<PausingSink>();
        RunnerRig rig(8, 2.0, sink);
        Handle a = rig.send("FRC_A");
        EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
        // A stream of blank lines first, so the socket's receive buffer grows the way a steady flood makes
        // it.
        for (int k = 0; k < 200; ++k) rig.write(blanks);
        rig.write(reply_line("FRC_A"));
        ASSERT_EQ(sink->entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const std::size_t waiting = rig.fill_socket(blanks);
        ASSERT_GT(waiting, 4 * runner_detail::kReadsPerPass * runner_detail::kReadBufferBytes);
        auto ended = std::async(std::launch::async, [&] {
            if (disconnect) {
                rig.disconnect();
            } else {
                rig.drop();
            }
        });
        while (!rig.stop_requested()) std::this_thread::yield();
        const std::string mark = "-- released --\n";
        ASSERT_EQ(::write(2, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
        sink->release.set_value();
        ended.wait();
        const auto records = capture.stop();
        std::size_t reads_after = 0;
        bool released = false;
        for (const std::string& r : records) {
            if (r == mark) released = true;
            if (released && r.find("Read bytes from RMI stream") != std::string::npos) ++reads_after;
        }
        EXPECT_LE(reads_after, runner_detail::kReadsPerPass);
        EXPECT_EQ(error_text(a), "reply FRC_A");
        if (disconnect) {
            EXPECT_EQ(rig.read_lines({"FRC_Disconnect"}), request_line("FRC_Disconnect"));
        }
    }
}

TEST(RmiRunner, AStreamWithoutLineEndsEndsAtTheCap) {
    RunnerRig rig;
    Handle a = rig.send("FRC_A");
    EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent <= LineFramer::kMaxLineBytes; sent += chunk.size()) rig.write(chunk);
    EXPECT_EQ(error_text(a),
              "The controller's replies can no longer be matched to requests; the connection was ended at a line "
              "longer than 1048576 bytes: " +
                  std::string(200, 'x') + "...");
    EXPECT_TRUE(rig.sees_closed());
}

// Queues a line larger than the socket buffers hold and returns once it has begun: the runner is stuck in
// the middle of it for as long as the peer reads nothing.
Handle begin_a_line_the_peer_never_takes(RunnerRig& rig) {
    Handle big("FRC_Big");
    rig.sender().send(Message::request(rmi_string_writer(std::string(16 << 20, ' ')), "FRC_Big", big,
                                       RequestKey::command()));
    EXPECT_EQ(rig.read_exactly(1), " ");
    return big;
}

TEST(RmiRunner, FlushAfterStopIsBoundedWhenThePeerStopsReading) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Error);
    testing::StderrCapture capture;
    RunnerRig rig(8, 0.2);
    Handle big = begin_a_line_the_peer_never_takes(rig);  // the final line has to wait behind it
    Handle last = rig.disconnect();       // returns after the time-out although the final line never went out
    EXPECT_EQ(error_text(big), "Fanuc appears to be disconnected");
    EXPECT_EQ(error_text(last), "Fanuc appears to be disconnected");
    const auto records = capture.stop();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("RMI runner terminated with error error=Operation timed out"),
              std::string::npos)
        << records[0];
}

// True once the one thread of this process with this name (as the kernel shortens it) has been seen
// asleep in a few samples in a row: blocked in its wait, not passing through one. A thread that keeps
// looking is runnable whenever it is sampled, so it is never seen so; false once `patience` has passed.
bool seen_asleep(std::string_view name, std::chrono::seconds patience = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + patience;
    int asleep = 0;
    while (asleep < 5 && std::chrono::steady_clock::now() < end) {
        char state = '?';
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string got;
            if (!std::getline(comm, got) || got != name) continue;
            std::ifstream stat(task.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t paren = text.rfind(')');
            if (paren != std::string::npos && paren + 2 < text.size()) state = text[paren + 2];
        }
        asleep = state == 'S' ? asleep + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return asleep >= 5;
}

TEST(RmiRunner, AFlushAfterStopThatThePeerHoldsUpSleeps) {
    // The disconnecting caller waits up to the time-out for the final line to go out; meanwhile the runner
    // waits for the socket to take bytes, and must not keep a CPU busy doing so. The time-out lies far
    // beyond the test, which ends the flush by closing the peer. (What the runner costs meanwhile is
    // not timed here.)
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Error);
    testing::StderrCapture capture;
    RunnerRig rig(8, 60.0);
    Handle big = begin_a_line_the_peer_never_takes(rig);
    auto last = std::async(std::launch::async, [&] { return rig.disconnect(); });
    while (!rig.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(seen_asleep("fanuc-rmi-runne")) << "the runner kept looking while the peer held the line up";
    EXPECT_TRUE(rig.alive());  // still flushing
    rig.close_peer();
    EXPECT_EQ(error_text(last.get()), "Fanuc appears to be disconnected");
    EXPECT_EQ(error_text(big), "Fanuc appears to be disconnected");
    (void)capture.stop();
}

// Lines queued together go out in one send call. A call that the socket cuts short, in the middle of a line
// or of the lines behind it, leaves the bytes in order: the peer reads every line whole and in queue order,
// each line is reported written once, and each request is in flight once its last byte is out.
TEST(RmiRunner, ABatchCutShortBySocketBuffersArrivesWholeAndInOrder) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Trace);
    testing::StderrCapture capture;
    auto sink = std::make_shared<CountingSink>();
    const std::string big(16 << 20, 'x');  // more than the loopback socket buffers hold
    const std::vector<std::string> names = {"FRC_Big1", "FRC_A", "FRC_Big2", "FRC_B"};
    std::string expected;
    {
        RunnerRig rig(8, 2.0, sink);
        std::vector<Handle> handles;
        for (const std::string& name : names) {
            Handle h(name);
            const std::string line =
                name.starts_with("FRC_Big") ? rmi_string_writer(big) : request_line(name);
            expected += line;
            ASSERT_TRUE(rig.sender().send(Message::request(line, name, h, RequestKey::command())));
            handles.push_back(h);
        }
        rig.wake();
        // The runner is stuck until the peer reads; what it has sent so far is a prefix of the queue's bytes.
        EXPECT_EQ(rig.read_exactly(expected.size()), expected);
        std::string replies;
        for (const std::string& name : names) replies += reply_line(name);
        rig.write(replies);
        for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(error_text(handles[k]), "reply " + names[k]);
        EXPECT_EQ(rig.read_available(50), "");  // nothing written twice
    }
    EXPECT_EQ(sink->sends, 4);
    std::size_t wrote = 0, writing = 0;
    for (const std::string& r : capture.stop()) {
        if (r.find("Wrote packet to RMI stream") != std::string::npos) ++wrote;
        if (r.find("Writing to RMI tcp stream") != std::string::npos) ++writing;
    }
    EXPECT_EQ(wrote, 4u);
    EXPECT_GE(writing, 4u);
}

// The in-flight limit caps a batch: of instructions queued together only as many go out as the limit has
// room for.
TEST(RmiRunner, ABatchStopsAtTheInFlightLimit) {
    RunnerRig rig(3);
    std::vector<Handle> handles;
    uint32_t seq = 0;
    for (const char* name : {"FRC_A", "FRC_B", "FRC_C", "FRC_D", "FRC_E"}) {
        Handle h(name);
        ASSERT_TRUE(rig.sender().send(Message::request(request_line(name), name, h,
                                                       RequestKey::instruction(++seq))));
        handles.push_back(h);
    }
    rig.wake();
    EXPECT_EQ(rig.read_lines({"FRC_A", "FRC_B", "FRC_C"}), request_line("FRC_A") + request_line("FRC_B") +
                                                                request_line("FRC_C"));
    EXPECT_EQ(rig.read_available(100), "");
    rig.write(instruction_reply("FRC_A", 1) + instruction_reply("FRC_B", 2));  // room for two more
    EXPECT_EQ(rig.read_lines({"FRC_D", "FRC_E"}), request_line("FRC_D") + request_line("FRC_E"));
    rig.write(instruction_reply("FRC_C", 3) + instruction_reply("FRC_D", 4) + instruction_reply("FRC_E", 5));
    EXPECT_EQ(error_text(handles[4]), "reply FRC_E");
}

// A disconnect's line is the last one of its batch: it follows a line already begun, goes ahead of the lines
// still waiting, and nothing is written after it.
TEST(RmiRunner, ADisconnectEndsTheBatchBehindALineAlreadyBegun) {
    // A flush limit far past any time the line takes to drain, however slow the machine: what is checked is
    // what goes on the wire and in which order, not how fast it goes.
    RunnerRig rig(8, 120.0);
    Handle big("FRC_Big");
    const std::string big_line = rmi_string_writer(std::string(16 << 20, 'x'));
    ASSERT_TRUE(rig.sender().send(Message::request(big_line, "FRC_Big", big, RequestKey::command())));
    rig.wake();
    EXPECT_EQ(rig.read_exactly(1), "x");  // begun, and stuck on the full socket
    Handle waiting = rig.send("FRC_A");
    auto ended = std::async(std::launch::async, [&] { return rig.disconnect(); });
    while (!rig.stop_requested()) std::this_thread::yield();
    const std::string expected = big_line.substr(1) + request_line("FRC_Disconnect");
    const std::string got = rig.read_exactly(expected.size());
    EXPECT_TRUE(got == expected) << got.size() << " bytes, ending "
                                 << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
    EXPECT_TRUE(rig.sees_closed());  // FRC_A was never written
    Handle last = ended.get();
    for (const Handle* h : {&big, &waiting, &last})
        EXPECT_EQ(error_text(*h), "Fanuc appears to be disconnected");
}

// A send error after part of a batch's first line ends the connection: the stream would be out of step.
TEST(RmiRunner, APeerGoneInTheMiddleOfABatchEndsTheConnection) {
    RunnerRig rig(8);
    std::vector<Handle> handles;
    for (const char* name : {"FRC_Big", "FRC_A"}) {
        Handle h(name);
        const std::string line = name == std::string_view("FRC_Big")
                                     ? rmi_string_writer(std::string(16 << 20, 'x'))
                                     : request_line(name);
        ASSERT_TRUE(rig.sender().send(Message::request(line, name, h, RequestKey::command())));
        handles.push_back(h);
    }
    rig.wake();
    EXPECT_EQ(rig.read_exactly(1), "x");
    rig.close_peer();  // unread bytes: the close resets the connection
    for (const Handle& h : handles) EXPECT_EQ(error_text(h), "Fanuc appears to be disconnected");
    while (rig.alive()) std::this_thread::yield();
    EXPECT_FALSE(rig.errored());
}

TEST(RmiRunner, TelemetryHookSeesStartSendsAndReplies) {
    auto sink = std::make_shared<CountingSink>();
    {
        RunnerRig rig(8, 2.0, sink);
        Handle a = rig.send("FRC_A");
        EXPECT_EQ(rig.read_lines({"FRC_A"}), request_line("FRC_A"));
        rig.write(reply_line("FRC_A"));
        EXPECT_EQ(error_text(a), "reply FRC_A");
        rig.disconnect();  // a final line carries no packet: not reported as sent
    }
    EXPECT_EQ(sink->starts, 1);
    EXPECT_EQ(sink->sends, 1);
    EXPECT_EQ(sink->receives, 1);
}

TEST(RmiRunner, StartFailsWhenNothingListens) {
    // Bound but not listening: the port refuses connections.
    test::LoopbackListener probe(test::LoopbackListener::Mode::BoundOnly);
    ASSERT_FALSE(HasFailure());
    auto [sender, receiver] = make_channel<Message>();
    ThreadHandle owner = ThreadHandle::create();
    auto config = RmiDriverConfig::create(*IpAddress::parse("127.0.0.1"));
    auto started = ToyRunner::start(probe.target(), owner.to_pass_in(), std::move(receiver), *config,
                                    std::nullopt, nullptr);
    if (started) {
        // Loopback may report the refusal only once the connect completes: the runner then ends at once.
        owner.set_handle(std::move(started->thread));
        owner.set_poll_waker(started->waker);
        Handle h("FRC_A");
        sender.send(Message::request(request_line("FRC_A"), "FRC_A", h, RequestKey::command()));
        EXPECT_EQ(error_text(h), "Fanuc appears to be disconnected");
    } else {
        EXPECT_EQ(started.error().text(), "Failed to send data: Connection refused (os error 111)");
    }
}

// An instruction queued before an abort never follows the abort on the wire, also when the abort's line is
// cut short by the socket and room opens in the window meanwhile: the controller would run it after dropping
// what it held, while its caller is told it was aborted.
TEST(RmiRunner, AnInstructionQueuedBeforeAPartlyWrittenAbortIsNotWrittenAfterIt) {
    RunnerRig rig(1);
    Handle i1 = rig.send_instruction("FRC_I1", 1);
    ASSERT_EQ(rig.read_lines({"FRC_I1"}), request_line("FRC_I1"));
    Handle i2 = rig.send_instruction("FRC_I2", 2);  // waits for room
    // Longer than any socket buffer, so its write is cut short for sure.
    const std::string abort_line =
        rmi_string_writer("{\"Name\":\"FRC_Abort\",\"Pad\":\"" + std::string(32 << 20, 'x') + "\"}");
    Handle abort("FRC_Abort");
    ASSERT_TRUE(rig.sender().send(
        Message::request(abort_line, "FRC_Abort", abort, RequestKey::abort())));
    rig.wake();
    const std::string head = rig.read_exactly(16);  // the abort has begun, and is stuck in the socket
    rig.write(instruction_reply("FRC_I1", 1));      // room opens while the abort is cut short
    EXPECT_EQ(error_text(i1), "reply FRC_I1");
    ASSERT_EQ(head + rig.read_exactly(abort_line.size() - 16), abort_line);
    EXPECT_EQ(rig.read_available(300), "") << "an instruction sent before the abort was written after it";
    rig.write(reply_line("FRC_Abort"));
    EXPECT_EQ(error_text(abort), "reply FRC_Abort");
    EXPECT_EQ(error_text(i2), "Rmi instruction aborted by FRC_Abort");
}

}  // namespace
}  // namespace kelvane::rmi
