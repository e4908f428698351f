// Tests of the Stream Motion I/O thread's context on a datagram socket pair: buffer model,
// answering of statuses, catch-up, withholding, hold set-points and the receive path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <ostream>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "stmo_datagrams.hpp"
#include "stmo/codec.hpp"
#include "stmo/runtime.hpp"

namespace kelvane::stmo {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A control loop's set-point computed from status `from`.
MotionMessage loop_setpoint(double j1, uint32_t from, bool last = false) {
    MotionCommandPacket c;
    c.joint_format = true;
    c.position[0] = j1;
    c.last_command = last;
    return MotionMessage{MaybeMany{c}, BatchHandle{}, from};
}

struct Rig {
    int peer = -1;
    Shared shared;
    std::pair<PacketSender, PacketReceiver> channel = make_packet_channel();
    PacketReceiver& packets = channel.second;
    std::unique_ptr<StreamMotionContext> ctx;

    explicit Rig(uint8_t threshold = 10, bool send_last = false, std::shared_ptr<StmoTelemetrySink> sink = nullptr) {
        shared.telemetry = std::move(sink);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
        peer = fds[1];
        ctx = std::make_unique<StreamMotionContext>(fds[0], shared, std::move(channel.first), send_last, threshold);
    }
    ~Rig() {
        if (peer >= 0) ::close(peer);
    }

    // A status and its time stamp: the same number and stamp again is a copy of it.
    void status(uint32_t seq, uint8_t bits = 0x03, uint32_t time_stamp = 0) {
        raw(testing::status_datagram(seq, bits, time_stamp));
    }
    void raw(const Bytes& b) { ASSERT_EQ(::send(peer, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
    // A start, and the controller's version reply to it (version 1: single-precision commands),
    // still to be read from the socket behind whatever is there.
    void start() {
        ctx->handle_message(StartMessage{});
        raw(testing::kVersionReply);
    }

    // Every datagram the context sent, as (type, seq of a motion command or 0).
    std::vector<std::pair<uint32_t, uint32_t>> sent() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint8_t buf[256];
        for (;;) {
            const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            const uint32_t type = uint32_t{buf[0]} << 24 | uint32_t{buf[1]} << 16 | uint32_t{buf[2]} << 8 | buf[3];
            uint32_t seq = 0;
            if ((type == 1 || type == 5) && n >= 12)
                seq = uint32_t{buf[8]} << 24 | uint32_t{buf[9]} << 16 | uint32_t{buf[10]} << 8 | buf[11];
            out.emplace_back(type, seq);
        }
        return out;
    }
    void queue(size_t n, StmoHandle handle = nullptr) {
        std::vector<MotionCommandPacket> batch(n);
        for (size_t i = 0; i < n; ++i) {
            batch[i].joint_format = true;
            batch[i].position[0] = static_cast<double>(i);
        }
        std::reverse(batch.begin(), batch.end());
        ctx->handle_message(MotionMessage{MaybeMany{std::move(batch)}, BatchHandle(std::move(handle))});
    }
    // A batch whose first joint values are `j1s`, in this order; the last one flagged last if asked.
    void queue_j1(const std::vector<double>& j1s, StmoHandle handle = nullptr, bool flag_last = false) {
        std::vector<MotionCommandPacket> batch(j1s.size());
        for (size_t i = 0; i < j1s.size(); ++i) {
            batch[i].joint_format = true;
            batch[i].position[0] = j1s[i];
        }
        if (flag_last && !batch.empty()) batch.back().last_command = true;
        std::reverse(batch.begin(), batch.end());
        ctx->handle_message(MotionMessage{MaybeMany{std::move(batch)}, BatchHandle(std::move(handle))});
    }
    void loop_send(double j1, uint32_t from, bool last = false) { ctx->handle_message(loop_setpoint(j1, from, last)); }
    uint64_t stat(Stat s) const { return shared.stats->get(s); }
};

// One datagram the context sent; for a motion command also its sequence number, last flag and J1.
struct Out {
    uint32_t type = 0;
    uint32_t seq = 0;
    bool last = false;
    double j1 = 0;
    bool operator==(const Out&) const = default;
};

void PrintTo(const Out& o, std::ostream* os) {
    *os << "{type " << o.type << ", seq " << o.seq << ", last " << o.last << ", j1 " << o.j1 << "}";
}

Out motion(uint32_t seq, double j1, bool last = false) { return Out{1, seq, last, j1}; }

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Everything the context sent since the last call, in order.
std::vector<Out> sent_out(Rig& rig) {
    std::vector<Out> out;
    uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::recv(rig.peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        Out o{be32(buf)};
        if (o.type == 1 && n >= 64) {
            o.seq = be32(buf + 8);
            o.last = buf[12] != 0;
            o.j1 = std::bit_cast<float>(be32(buf + 28));
        }
        out.push_back(o);
    }
    return out;
}

// The motion commands among `out`.
std::vector<Out> motions(const std::vector<Out>& out) {
    std::vector<Out> m;
    for (const Out& o : out)
        if (o.type == 1 || o.type == 5) m.push_back(o);
    return m;
}

using Sent = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(StmoBuffer, RunwayThresholdAndReset) {
    ControllerBuffer b;
    EXPECT_EQ(ControllerBuffer::clamp_threshold(0), 1);
    EXPECT_EQ(ControllerBuffer::clamp_threshold(200), 10);
    EXPECT_EQ(b.runway(), 80ms);
    b.draining = true;
    EXPECT_EQ(b.runway(), 0ms);
    b.depth = 3;
    EXPECT_EQ(b.runway(), 24ms);
    b.underruns = 2;
    b.lost_statuses = 5;
    b.last_seq = 4;
    b.reset();
    EXPECT_EQ(b.depth, 0);
    EXPECT_FALSE(b.draining);
    EXPECT_FALSE(b.last_seq);
    EXPECT_EQ(b.underruns, 2u);
    EXPECT_EQ(b.lost_statuses, 5u);
    b.drain_threshold = 10;
    b.depth = 10;
    b.on_sent(1, false);
    EXPECT_EQ(b.depth, 10);
}

TEST(StmoBuffer, StatusesEstimatePeriodLossAndDrain) {
    ControllerBuffer b;
    const auto t0 = Clock::now();
    b.on_status(100, t0);
    EXPECT_EQ(b.period, 8ms);
    b.draining = true;
    b.depth = 5;
    b.on_status(101, t0 + 10ms);
    EXPECT_EQ(b.period, 8250us);
    EXPECT_EQ(b.depth, 4);
    b.on_status(104, t0 + 10ms + 500ms * 3);
    EXPECT_EQ(b.lost_statuses, 2u);
    EXPECT_EQ(b.depth, 1);
    b.on_status(104, t0 + 2s);  // gap 0: one step, no sample
    EXPECT_EQ(b.depth, 0);
    EXPECT_EQ(b.underruns, 0u);
    b.on_status(104 + 17, t0 + 3s);  // gap 17: one step, empty buffer
    EXPECT_EQ(b.underruns, 1u);
    EXPECT_EQ(b.lost_statuses, 2u);
    ControllerBuffer c;
    c.on_status(1, t0);
    c.on_status(2, t0 + 500ms);
    EXPECT_EQ(c.period, 19500us);
    ControllerBuffer d;
    d.on_status(1, t0);
    d.on_status(2, t0 + 200us);
    EXPECT_EQ(d.period, 7125us);
}

TEST(StmoContext, AnswersEachStatusWithTheNextCommandInOrder) {
    Rig rig;
    auto handle = make_handle();
    rig.queue(3, handle);
    for (uint32_t seq : {7u, 8u, 9u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(rig.sent(), (Sent{{1, 7}, {1, 8}, {1, 9}}));
    EXPECT_TRUE(handle_is_set(handle));
    EXPECT_EQ(rig.ctx->buffer().depth, 3);
    // Every status was forwarded to the driver.
    int forwarded = 0;
    while (rig.packets.try_recv()) ++forwarded;
    EXPECT_EQ(forwarded, 3);
}

TEST(StmoContext, EmptyBatchSettlesItsHandleAndHoldsNothing) {
    Rig rig;
    auto handle = make_handle();
    rig.queue(0, handle);
    rig.status(1);
    rig.ctx->handle_socket();
    EXPECT_TRUE(handle_is_set(handle));
    EXPECT_EQ(rig.sent(), Sent{});  // no command was ever sent: no filler either
}

TEST(StmoContext, StaleStatusesAndResync) {
    Rig rig;
    rig.queue(10);
    rig.status(50);
    rig.ctx->handle_socket();
    // The number again with new time stamps: a stream numbering afresh, no copy.
    for (uint32_t i = 1; i <= 3; ++i) {
        rig.status(50, 0x03, i);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(rig.stat(Stat::stale_statuses), 3u);
    EXPECT_EQ(rig.sent(), (Sent{{1, 50}}));
    rig.status(50, 0x03, 4);  // the fourth in a row resyncs and is answered
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.stat(Stat::stale_statuses), 3u);
    EXPECT_EQ(rig.sent(), (Sent{{1, 50}}));
    rig.status(50 + 1025);  // gap 1025 is stale
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.stat(Stat::stale_statuses), 4u);
}

// Copies of recent statuses (number and time stamp), read one at a time: however many come, none
// counts towards a restart of the numbering, none is answered and none is offered to the loop; a
// restart with new time stamps is still followed. Copies used to resync at the fourth, which was
// answered with the set-point meant for the newest status and offered after it.
TEST(StmoContext, CopiesOfRecentStatusesNeverResync) {
    struct Case {
        const char* name;
        bool loop;
    };
    for (const Case& k : {Case{"queued batch", false}, Case{"control loop", true}}) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.shared.signal->control_loop_active = k.loop;
        rig.queue_j1({1, 2, 3, 4, 5, 6, 7, 8});
        for (uint32_t seq = 100; seq <= 104; ++seq) {
            rig.status(seq, 0x03, seq * 8);
            rig.ctx->handle_socket();
        }
        const uint64_t offers = rig.shared.signal->offered().number;
        for (int round = 0; round < 2; ++round) {
            for (uint32_t seq = 100; seq <= 104; ++seq) {
                rig.status(seq, 0x03, seq * 8);
                rig.ctx->handle_socket();
            }
        }
        EXPECT_EQ(rig.shared.signal->offered().number, offers);
        EXPECT_EQ(rig.stat(Stat::stale_statuses), 10u);
        rig.status(105, 0x03, 105 * 8);
        rig.ctx->handle_socket();
        // A restart: lower numbers with new time stamps. The fourth resyncs and is answered.
        for (uint32_t seq = 1; seq <= 4; ++seq) {
            rig.status(seq, 0x03, 50'000 + seq * 8);
            rig.ctx->handle_socket();
        }
        EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(100, 1), motion(101, 2), motion(102, 3),
                                                             motion(103, 4), motion(104, 5), motion(105, 6),
                                                             motion(4, 7)}));
        EXPECT_EQ(rig.stat(Stat::stale_statuses), 13u);
        EXPECT_EQ(rig.shared.signal->offered().seq, 4u);
    }
}

// A controller that numbers its statuses afresh, with new time stamps, read one at a time: a new
// numbering from the last number or up to 2 below it is left unanswered until it passes the last
// number, and goes on without a restart; one from further below is taken up at its fourth status.
TEST(StmoContext, ANewNumberingLeavesItsFirstStatusesUnanswered) {
    struct Case {
        uint32_t below;                  // how far below the last status's number it starts
        std::vector<uint32_t> answered;  // of its first five statuses, those answered
    };
    const Case cases[] = {{0, {51, 52, 53, 54}},
                          {1, {51, 52, 53}},
                          {2, {51, 52}},
                          {3, {50, 51}},
                          {20, {33, 34}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.below << " below");
        Rig rig;
        rig.queue(10);
        rig.status(50, 0x03, 400);
        rig.ctx->handle_socket();
        ASSERT_EQ(rig.sent(), (Sent{{1, 50}}));
        std::vector<uint32_t> answered;
        for (uint32_t seq = 50 - k.below; seq < 50 - k.below + 5; ++seq) {
            rig.status(seq, 0x03, 90'000 + seq * 8);
            rig.ctx->handle_socket();
            for (const auto& [type, s] : rig.sent())
                if (type == 1) answered.push_back(s);
        }
        EXPECT_EQ(answered, k.answered);
        EXPECT_EQ(rig.stat(Stat::stale_statuses), 5 - k.answered.size());
    }
}

// Copies from far back, one at a time, as a network that held them hands them on late: eight from
// 80 to 73 statuses back, and sixteen from the oldest of the last 1,024. They used to count towards a
// restart of the numbering once more than 64 back, and the fourth was answered with the set-point
// meant for the next status and offered to the loop after the newest. Copies from further back than
// the memory, left unanswered as stale, used to push out of it the oldest status taken, the one a
// later copy repeats: three from 1,100 back before eight from 1,023 back, and a run that climbs from
// 1,025 back into the memory, were answered again.
TEST(StmoContext, LateCopiesFromFarBackNeverResync) {
    struct Run {
        uint32_t back;          // how far before the newest the first copy's status lies
        uint32_t count;         // copies, of that status and the ones after it
        bool one_read = false;  // all read together, else one at a time
    };
    struct Case {
        const char* name;
        std::vector<Run> runs;
        bool loop;
    };
    const Case cases[] = {{"80 to 73 back, queued batch", {{80, 8}}, false},
                          {"80 to 73 back, control loop", {{80, 8}}, true},
                          {"1,023 to 1,008 back, control loop", {{1023, 16}}, true},
                          {"three from 1,100 back, then 1,023 to 1,016 back", {{1100, 3}, {1023, 8}}, true},
                          {"three from 1,100 back, then 1,023 to 1,016 back, queued batch", {{1100, 3}, {1023, 8}}, false},
                          {"1,025 to 1,010 back", {{1025, 16}}, true},
                          {"four from 1,100 back in one read, then 1,023 to 1,021 back", {{1100, 4, true}, {1023, 3}}, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        rig.shared.signal->control_loop_active = k.loop;
        // The controller's clock stamps each status: 8 ms a cycle.
        auto stamp = [](uint32_t seq) { return 700'000 + seq * 8; };
        const uint32_t newest = 6000;
        // Nothing queued yet: the statuses are heard and none answered. Read a hundred at a time.
        for (uint32_t seq = newest - 1199; seq <= newest;) {
            for (int i = 0; i < 100 && seq <= newest; ++i, ++seq) rig.status(seq, 0x03, stamp(seq));
            rig.ctx->handle_socket();
        }
        ASSERT_EQ(rig.sent(), Sent{});
        rig.queue_j1({1, 2, 3});
        // A control loop's newest status is still open: the first set-point answers it at once.
        const size_t taken = motions(sent_out(rig)).size();
        const uint64_t offers = rig.shared.signal->offered().number;
        const uint64_t stale = rig.stat(Stat::stale_statuses);
        uint32_t counted = 0;  // copies read one at a time, or the newest of a read: each is counted stale
        for (const Run& r : k.runs) {
            for (uint32_t seq = newest - r.back; seq < newest - r.back + r.count; ++seq) {
                rig.status(seq, 0x03, stamp(seq));
                if (!r.one_read) rig.ctx->handle_socket();
                counted += r.one_read ? 0 : 1;
            }
            if (r.one_read) {
                rig.ctx->handle_socket();
                ++counted;
            }
        }
        EXPECT_EQ(rig.sent(), Sent{});
        EXPECT_EQ(rig.shared.signal->offered().number, offers);
        EXPECT_EQ(rig.stat(Stat::stale_statuses), stale + counted);
        // The stream goes on where it was.
        rig.status(newest + 1, 0x03, stamp(newest + 1));
        rig.ctx->handle_socket();
        EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(newest + 1, 1.0 + taken)}));
        EXPECT_EQ(rig.shared.signal->offered().seq, newest + 1);
    }
}

// What the memory does not reach: copies of statuses from further back than its 1,024 are old numbers
// like any others. Three in a row are left unanswered; a fourth starts a new numbering and is answered,
// unless a newer status came between them; copies of those left unanswered count no further.
TEST(StmoContext, CopiesFromBeyondTheMemoryAreOldNumbers) {
    struct Case {
        const char* name;
        std::vector<uint32_t> back;  // each copy: how far before the newest its status lies; 0 a new status
        size_t answered;             // of the copies, those answered
    };
    const Case cases[] = {{"four in a row", {1100, 1099, 1098, 1097}, 1},
                          {"three, a copy of one of them, then a new status", {1100, 1099, 1098, 1099, 0, 1097}, 0},
                          {"three, a new status, one more", {1100, 1099, 1098, 0, 1097}, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        auto stamp = [](uint32_t seq) { return 700'000 + seq * 8; };
        uint32_t newest = 6000;
        for (uint32_t seq = newest - 1199; seq <= newest;) {
            for (int i = 0; i < 100 && seq <= newest; ++i, ++seq) rig.status(seq, 0x03, stamp(seq));
            rig.ctx->handle_socket();
        }
        rig.queue(20);
        rig.sent();  // what the queue answered at once
        size_t copies_answered = 0;
        for (const uint32_t back : k.back) {
            const uint32_t seq = back == 0 ? ++newest : 6000 - back;
            rig.status(seq, 0x03, stamp(seq));
            rig.ctx->handle_socket();
            for (const auto& [type, s] : rig.sent())
                if (type == 1 && back != 0) ++copies_answered;
        }
        EXPECT_EQ(copies_answered, k.answered);
    }
}

TEST(StmoContext, WrapIsFreshAndNotReadyIsMarkedAnswered) {
    Rig rig;
    rig.queue(5);
    rig.status(0xFFFFFFFF);
    rig.ctx->handle_socket();
    rig.status(0);
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), (Sent{{1, 0xFFFFFFFF}, {1, 0}}));
    EXPECT_EQ(rig.stat(Stat::missed_status_cycles), 0u);
    rig.status(5, 0x00);  // not ready: nothing sent, even with cycles missed
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), Sent{});
    EXPECT_EQ(rig.stat(Stat::missed_status_cycles), 0u);
    EXPECT_EQ(rig.ctx->buffer().last_seq, 5u);
}

TEST(StmoContext, CatchUpBurstLeavesOneSlotFree) {
    Rig rig;
    rig.queue(10);
    rig.status(100);
    rig.ctx->handle_socket();
    rig.ctx->buffer().depth = 7;
    rig.status(106);  // 5 missed, room 2
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), (Sent{{1, 100}, {1, 104}, {1, 105}, {1, 106}}));
    EXPECT_EQ(rig.stat(Stat::missed_status_cycles), 5u);
    EXPECT_EQ(rig.stat(Stat::catchup_commands), 2u);
    rig.ctx->buffer().draining = false;  // statuses would lower a draining depth
    rig.ctx->buffer().depth = 9;
    rig.status(109);  // room 0: no burst
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), (Sent{{1, 109}}));
    rig.ctx->buffer().draining = false;
    rig.ctx->buffer().depth = 10;
    rig.status(110);  // depth 10: withheld
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), Sent{});
    EXPECT_EQ(rig.stat(Stat::overflow_skips), 1u);
    EXPECT_EQ(rig.ctx->buffer().last_seq, 110u);
}

TEST(StmoContext, ControlLoopSuppressesBurstAndFiller) {
    Rig rig;
    rig.shared.signal->control_loop_active = true;
    rig.queue(1);
    rig.status(1);
    rig.ctx->handle_socket();
    rig.status(4);
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), (Sent{{1, 1}}));
    EXPECT_EQ(rig.stat(Stat::catchup_commands), 0u);
}

TEST(StmoContext, HoldSetPointWhenTheQueueRunsDry) {
    Rig rig(10, true);
    rig.queue(1);
    rig.status(1);
    rig.ctx->handle_socket();
    rig.status(2, 0x01);  // command received clear: no filler
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), (Sent{{1, 1}}));
    rig.status(3, 0x03);
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), (Sent{{1, 3}}));
    // The filler carried the last-command flag: the model was reset.
    EXPECT_FALSE(rig.ctx->buffer().last_seq);
    EXPECT_EQ(rig.ctx->buffer().depth, 0);
}

TEST(StmoContext, VersionResponseSelectsDoublePrecisionAndStopResets) {
    Rig rig;
    rig.raw({0, 0, 0, 6, 0, 0, 0, 2});
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.ctx->protocol_version(), 2u);
    rig.queue(2);
    rig.status(1);
    rig.ctx->handle_socket();
    rig.ctx->handle_message(StopMessage{});
    EXPECT_TRUE(rig.ctx->stop_sent());
    EXPECT_FALSE(rig.ctx->buffer().last_seq);
    rig.ctx->handle_message(StartMessage{});
    rig.raw({0, 0, 0, 6, 0, 0, 0, 2});  // the controller takes the start
    rig.queue(1);
    rig.status(1);  // after the reset the same number is a first status again
    rig.ctx->handle_socket();
    Sent sent = rig.sent();
    std::erase_if(sent, [](const auto& p) { return p.first == 4; });  // command position polls
    // Command, stop, start, version request, command.
    EXPECT_EQ(sent, (Sent{{5, 1}, {2, 0}, {0, 0}, {6, 0}, {5, 1}}));
}

// A stop ends the session's motion: what was queued before it never goes out, its handle is
// marked as at disconnect, and the count is logged.
TEST(StmoStop, DropsTheCommandsQueuedBeforeIt) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Warn);
    testing::StderrCapture capture;
    Rig rig;
    auto old = make_handle();
    rig.queue_j1({10, 11, 12, 13, 14}, old);
    rig.status(1);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(1, 10)});
    rig.ctx->handle_message(StopMessage{});
    rig.start();
    for (uint32_t seq : {2u, 3u, 4u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    auto next = make_handle();
    rig.queue_j1({50}, next);
    rig.status(5);
    rig.ctx->handle_socket();
    const auto out = sent_out(rig);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front().type, 2u);  // the stop packet
    EXPECT_EQ(motions(out), std::vector<Out>{motion(5, 50)});
    EXPECT_TRUE(old->is_set());
    EXPECT_FALSE(handle_is_set(old));
    EXPECT_TRUE(handle_is_set(next));
    EXPECT_EQ(rig.ctx->queued(), 0u);
    const auto records = capture.stop();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(
        records[0].find("WARN kelvane::stmo::driver: STMO stop dropped queued motion commands dropped=4\n"),
        std::string::npos)
        << records[0];
}

// The next session holds only what it commanded itself, however far the robot has moved since.
TEST(StmoStop, ForgetsTheHoldPosition) {
    Rig rig;
    rig.queue_j1({2});
    for (uint32_t seq : {1u, 2u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(1, 2), motion(2, 2)}));  // the command, a hold
    rig.ctx->handle_message(StopMessage{});
    rig.start();
    for (uint32_t seq : {1u, 2u, 3u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{});
    rig.queue_j1({50});
    for (uint32_t seq : {4u, 5u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(4, 50), motion(5, 50)}));
}

// Between a stop and the next start nothing moves the robot: a status still on its way draws no
// hold, commands queued meanwhile wait for the start, and the stream's numbering is left alone
// so the new session's first statuses are fresh.
TEST(StmoStop, NoMotionUntilTheNextStart) {
    Rig rig;
    rig.queue_j1({2});
    rig.status(10);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(10, 2)});
    rig.ctx->handle_message(StopMessage{});
    rig.status(11);  // sent before the controller saw the stop
    rig.ctx->handle_socket();
    auto kept = make_handle();
    rig.queue_j1({60}, kept);
    rig.status(12);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{});
    EXPECT_FALSE(kept->is_set());
    EXPECT_FALSE(rig.ctx->buffer().last_seq);
    rig.status(13);
    rig.ctx->pump_rx();  // still waiting to be answered when the start comes
    rig.start();
    for (uint32_t seq : {1u, 2u}) {  // the new session numbers afresh
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(1, 60), motion(2, 60)}));
    EXPECT_TRUE(handle_is_set(kept));
    EXPECT_EQ(rig.stat(Stat::stale_statuses), 0u);
}

// After the set-point flagged last, a hold never goes out with the flag clear: the controller
// would take it as more trajectory.
TEST(StmoContext, HoldAfterTheLastCommandCarriesTheLastFlag) {
    Rig rig;
    rig.queue_j1({1, 2}, nullptr, true);
    for (uint32_t seq : {1u, 2u, 3u, 4u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(motions(sent_out(rig)),
              (std::vector<Out>{motion(1, 1), motion(2, 2, true), motion(3, 2, true), motion(4, 2, true)}));
    EXPECT_FALSE(rig.ctx->buffer().last_seq);  // each flagged hold reset the model
    // A new trajectory afterwards is held with the flag clear again.
    rig.queue_j1({7});
    for (uint32_t seq : {5u, 6u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(5, 7), motion(6, 7)}));
}

// stop() and start() read by the thread in one wake-up; a status the controller sent before it saw
// the stop is still in the socket. It belongs to the old session.
TEST(StmoStop, AStatusLeftInTheSocketAcrossStopAndStartIsNotAnswered) {
    Rig rig;
    rig.queue_j1({2});
    rig.status(1000);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(1000, 2)});
    rig.status(1001);  // sent before the controller saw the stop; not yet read
    rig.ctx->handle_message(StopMessage{});
    rig.start();
    rig.queue_j1({60, 61, 62});  // the new trajectory, queued after stop()
    rig.ctx->handle_socket();    // reads 1001
    for (uint32_t seq : {1u, 2u, 3u}) {  // the new session numbers afresh
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    // Nothing of the new session may answer the old session's status, and the new session's
    // statuses must not be taken as stale.
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(1, 60), motion(2, 61), motion(3, 62)}));
    EXPECT_EQ(rig.stat(Stat::stale_statuses), 0u);
}

// A status heard before the first start (a controller still streaming to this port) does not set
// the numbering the first session is then judged by.
TEST(StmoStop, AStatusBeforeTheFirstStartSetsNoNumbering) {
    Rig rig;
    rig.status(5000);
    rig.ctx->handle_socket();
    rig.start();
    rig.queue_j1({60, 61});
    for (uint32_t seq : {1u, 2u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(1, 60), motion(2, 61)}));
    EXPECT_EQ(rig.stat(Stat::stale_statuses), 0u);
}

// Start, stop, start again: the thread's exit still stops the stream, also when disconnect's own Stop
// message is not read before the thread ends.
TEST(StmoStop, ExitAfterARestartSendsTheStop) {
    Rig rig;
    rig.ctx->handle_message(StartMessage{});
    rig.raw({0, 0, 0, 6, 0, 0, 0, 2});
    rig.ctx->handle_socket();
    rig.ctx->handle_message(StopMessage{});
    rig.ctx->handle_message(StartMessage{});
    (void)rig.sent();
    rig.ctx->exit();  // disconnect while streaming, its Stop message not read
    Sent sent = rig.sent();
    EXPECT_EQ(sent, (Sent{{2, 0}}));
}

// A waiter woken for a status finds that status in the channel: woken before the hand-over, one that
// looks at once finds nothing, listens again and sleeps past the status it was woken for (a control
// loop then answers that cycle late). Counts how often that happens.
TEST(StmoReceive, AWokenWaiterFindsTheStatusItWasWokenFor) {
    Rig rig;
    rig.shared.signal->control_loop_active.store(true);
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    std::atomic<int> empty{0};
    constexpr int kRounds = 20000;
    std::thread waiter([&] {
        for (int r = 1; r <= kRounds; ++r) {
            const uint64_t seen = rig.shared.signal->listen();
            round.store(r);
            rig.shared.signal->wait(seen, Clock::now() + 2s);
            bool got = false;
            while (auto p = rig.packets.try_recv()) got = true;
            if (!got) {
                ++empty;
                while (!rig.packets.try_recv()) std::this_thread::yield();
            }
            done.store(r);
        }
    });
    for (int r = 1; r <= kRounds; ++r) {
        while (round.load() != r) std::this_thread::yield();
        rig.status(static_cast<uint32_t>(r));
        rig.ctx->pump_rx();
        while (done.load() != r) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(empty.load(), 0) << "of " << kRounds;
}

TEST(StmoContext, BadDatagramsAreDroppedAndTheNextIsUsed) {
    Rig rig;
    rig.raw({1, 2, 3});
    rig.raw(Bytes(20, 0));  // a status cut short
    rig.raw({0, 0, 0, 9, 0, 0, 0, 0});
    rig.queue(1);
    rig.status(3);
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.sent(), (Sent{{1, 3}}));
    int forwarded = 0;
    while (rig.packets.try_recv()) ++forwarded;
    EXPECT_EQ(forwarded, 1);
}

TEST(StmoContext, HoldSetPointKeepsTheFormOfThePoseItRepeats) {
    Rig rig;
    MotionCommandPacket pose = MotionCommandPacket::from_pose(PoseData{500, 10, 300, 180, 0, 0, 0, 0, 0});
    rig.ctx->handle_message(MotionMessage{MaybeMany{pose}, BatchHandle{}});
    rig.raw({0, 0, 0, 6, 0, 0, 0, 3});  // version 3: joint commands would go in double precision
    for (uint32_t seq : {1u, 2u, 3u}) {
        rig.status(seq);
        rig.ctx->handle_socket();
    }
    uint8_t buf[256];
    int commands = 0;
    for (;;) {
        const ssize_t n = ::recv(rig.peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        if (buf[3] != 1 && buf[3] != 5) continue;
        ++commands;
        ASSERT_EQ(n, 64);  // single precision, as every pose goes
        EXPECT_EQ(buf[18], 0) << "a pose held as joint angles";
        uint32_t x_bits = uint32_t{buf[28]} << 24 | uint32_t{buf[29]} << 16 | uint32_t{buf[30]} << 8 | buf[31];
        EXPECT_EQ(std::bit_cast<float>(x_bits), 500.0f);
    }
    EXPECT_EQ(commands, 3);  // the command, then two hold set-points
}

TEST(StmoInbox, WaitingPacketsAreBoundedPerKindOldestDropped) {
    auto [tx, rx] = make_packet_channel();
    for (uint32_t seq = 0; seq < 200000; ++seq) {
        RobotStatusPacket s;
        s.seq = seq;
        ASSERT_TRUE(tx.send(s));
        if (seq % 1000 == 0) {
            CommandPositionResponsePacket c;
            c.timestamp = seq;
            ASSERT_TRUE(tx.send(c));
        }
    }
    ASSERT_TRUE(tx.send(VersionNumberResponsePacket{2}));
    ASSERT_TRUE(tx.send(VersionNumberResponsePacket{3}));
    EXPECT_EQ(rx.size(), 50u + 10u + 1u);
    // Arrival order across kinds; within a kind the newest survive.
    std::vector<uint32_t> statuses, positions, versions;
    while (auto p = rx.try_recv()) {
        if (auto* s = std::get_if<RobotStatusPacket>(&*p)) statuses.push_back(s->seq);
        if (auto* c = std::get_if<CommandPositionResponsePacket>(&*p)) positions.push_back(c->timestamp);
        if (auto* v = std::get_if<VersionNumberResponsePacket>(&*p)) versions.push_back(v->version);
    }
    ASSERT_EQ(statuses.size(), 50u);
    EXPECT_EQ(statuses.front(), 199950u);
    EXPECT_EQ(statuses.back(), 199999u);
    ASSERT_EQ(positions.size(), 10u);
    EXPECT_EQ(positions.front(), 190000u);
    EXPECT_EQ(versions, std::vector<uint32_t>{3});
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(StmoInbox, ArrivalOrderAcrossKindsAndClosing) {
    auto [tx, rx] = make_packet_channel();
    RobotStatusPacket s;
    s.seq = 1;
    tx.send(s);
    tx.send(VersionNumberResponsePacket{3});
    s.seq = 2;
    tx.send(s);
    EXPECT_EQ(std::get<RobotStatusPacket>(*rx.try_recv()).seq, 1u);
    EXPECT_TRUE(std::holds_alternative<VersionNumberResponsePacket>(*rx.try_recv()));
    EXPECT_EQ(std::get<RobotStatusPacket>(*rx.recv_timeout(std::chrono::seconds(1))).seq, 2u);
    EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Timeout);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_timeout(std::chrono::hours(1)).error(), RecvTimeoutError::Disconnected);
}

TEST(StmoBatchWait, EndsOnceNoStatusComesOrTheConnectionEnds) {
    struct Case {
        const char* name;
        bool statuses;
        bool ended;
        bool set_meanwhile;
        bool expect_set;
    };
    const Case cases[] = {
        {"silent controller", false, false, false, false},
        {"connection ended", true, true, false, false},
        {"set while statuses flow", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Liveness liveness;
        if (c.ended) liveness.ended = true;
        auto handle = make_handle();
        std::atomic<bool> stop{false};
        std::thread controller([&] {
            const auto begin = Clock::now();
            while (!stop) {
                if (c.statuses) liveness.heard_status(Clock::now());
                if (c.set_meanwhile && Clock::now() - begin > 1500ms) handle->settle_value({});
                std::this_thread::sleep_for(5ms);
            }
        });
        const auto begin = Clock::now();
        EXPECT_EQ(wait_for_batch(handle, liveness), c.expect_set);
        const auto took = Clock::now() - begin;
        stop = true;
        controller.join();
        if (!c.expect_set) {
            EXPECT_LT(took, 3s);
        }
        if (c.set_meanwhile) {
            EXPECT_GE(took, 1400ms);  // statuses kept it waiting past the silence limit
        }
    }
}

TEST(StmoContext, FailedSendsSetErroredAfterFourInARow) {
    Rig rig;
    ::close(rig.peer);
    rig.peer = -1;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.ctx->send_retrying("stop", StopPacket{}, 1ms, false));
    EXPECT_FALSE(rig.shared.errored->load());
    EXPECT_FALSE(rig.ctx->send_retrying("stop", StopPacket{}, 1ms, false));
    EXPECT_TRUE(rig.shared.errored->load());
    EXPECT_EQ(rig.stat(Stat::send_failures), 4u);
    // A failed motion command goes back to the front of the queue with its handle unsettled.
    auto handle = make_handle();
    MotionCommandPacket c;
    EXPECT_FALSE(rig.ctx->send_motion("motion_command", c, BatchHandle(handle)));
    EXPECT_FALSE(handle->is_set());
    EXPECT_EQ(rig.ctx->queued(), 1u);
    // Dropped with the context, the batch can no longer go out: its handle is marked, never set.
    rig.ctx.reset();
    EXPECT_TRUE(handle->is_set());
    EXPECT_FALSE(handle_is_set(handle));
}

TEST(StmoContext, UndecodableDatagramsAreLoggedWithTheirBytes) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Warn);
    testing::StderrCapture capture;
    {
        Rig rig;
        rig.raw({0x01, 0x02, 0xAB, 0x00, 0x00, 0x00, 0x0F});
        rig.raw({0, 0, 0, 1, 0, 0, 0, 3});
        rig.ctx->pump_rx();
        rig.raw({0, 0, 0, 6, 0, 0, 0, 2, 9, 9, 9, 9});
        rig.ctx->pump_rx();
        EXPECT_EQ(rig.ctx->protocol_version(), 2u);
    }
    const auto records = capture.stop();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find("WARN kelvane::stmo::proto: Received packet too short len=7\n"), std::string::npos);
    EXPECT_NE(records[1].find("WARN kelvane::stmo::driver: Received unknown packet: [01, 02, AB, 00, 00, 00, 0F] len=7\n"),
              std::string::npos)
        << records[1];
    EXPECT_NE(records[2].find("Received unknown packet: [00, 00, 00, 01, 00, 00, 00, 03] len=8\n"), std::string::npos);
}

struct RecordingSink : StmoTelemetrySink {
    int starts = 0;
    std::vector<size_t> sent;      // TxPackets variant index
    std::vector<size_t> received;  // RxPackets variant index
    void on_start() override { ++starts; }
    void on_send(const TxPackets& p, uint64_t secs, uint32_t) override {
        EXPECT_GT(secs, 0u);
        sent.push_back(p.index());
    }
    void on_receive(const RxPackets& p, uint64_t secs, uint32_t) override {
        EXPECT_GT(secs, 0u);
        received.push_back(p.index());
    }
};

TEST(StmoContext, TelemetrySeesEveryPacketThatWentOutOrWasDecoded) {
    auto sink = std::make_shared<RecordingSink>();
    Rig rig(10, false, sink);
    rig.ctx->handle_message(StartMessage{});
    rig.raw(testing::kVersionReply);
    rig.raw({9});
    rig.queue(1);
    rig.status(1);
    rig.ctx->handle_socket();
    EXPECT_EQ(sink->sent, (std::vector<size_t>{0, 5, 1, 4}));  // start, version request, command, position poll
    EXPECT_EQ(sink->received, (std::vector<size_t>{3, 0}));
}

// ---- A control loop that answers each cycle itself

// A set-point a moment late for its status answers that status at once, as long as no newer one
// has come: queued for the next status, it would leave the loop a cycle behind for good. One
// computed from the open status itself waits for the next, as a set-point on time does.
TEST(StmoControlLoop, ASetPointLateForItsStatusAnswersItAtOnce) {
    Rig rig;
    rig.shared.signal->control_loop_active = true;
    rig.status(1);
    rig.ctx->handle_socket();  // nothing queued: left open
    rig.loop_send(9, 1);       // computed from status 1: for the next one
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{});
    rig.status(2);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(2, 9)});
    rig.status(3);
    rig.ctx->handle_socket();  // the set-point from status 2 is late: 3 is open
    rig.loop_send(10, 2);
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(3, 10)});
    rig.loop_send(11, 3);  // the status is answered: this one waits for the next
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{});
    rig.status(4);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(4, 11)});
    // Two statuses pass unanswered: the set-point answers the newer, never the one overtaken.
    rig.status(5);
    rig.ctx->handle_socket();
    rig.status(6);
    rig.ctx->handle_socket();
    rig.loop_send(12, 4);
    rig.loop_send(13, 6);
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(6, 12)});
    EXPECT_EQ(rig.ctx->queued(), 1u);
}

// Outside a control loop, after a stop, before the controller took a start, or once a newer status
// came, an unanswered status takes no set-point late.
TEST(StmoControlLoop, OnlyAnOpenStatusOfALoopIsAnsweredLate) {
    struct Case {
        const char* name;
        void (*between)(Rig&);
    };
    {
        SCOPED_TRACE("no loop");
        Rig rig;
        rig.status(1, 0x01);  // ready, nothing commanded yet: no hold either
        rig.ctx->handle_socket();
        rig.queue_j1({10});
        EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{});
    }
    const Case cases[] = {
        {"started again", [](Rig& r) { r.ctx->handle_message(StartMessage{}); }},
        {"stopped", [](Rig& r) { r.ctx->handle_message(StopMessage{}); }},
        {"a newer status left unanswered", [](Rig& r) {
             r.status(2, 0x00);  // not ready: nothing may answer it, and 1 is overtaken
             r.ctx->handle_socket();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.shared.signal->control_loop_active = true;
        rig.status(1);
        rig.ctx->handle_socket();
        c.between(rig);
        rig.queue_j1({10});
        EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{});
    }
}

// Statuses bunched in one read (a burst): the set-point queued before them answers the first of them,
// the loop is woken once, after all of them are in the channel, and its set-point from the newest
// answers the next.
TEST(StmoControlLoop, ABurstWakesTheLoopOnceAndEachSetPointAnswersItsOwnStatusOrTheNext) {
    Rig rig;
    rig.shared.signal->control_loop_active = true;
    rig.queue_j1({10});
    rig.status(1);
    rig.ctx->handle_socket();
    rig.loop_send(11, 1);
    const uint64_t seen = rig.shared.signal->listen();
    for (uint32_t seq = 2; seq <= 26; ++seq) rig.status(seq);
    rig.ctx->handle_socket();
    EXPECT_FALSE(rig.shared.signal->wait(seen + 1, Clock::now()));  // exactly one notification
    EXPECT_TRUE(rig.shared.signal->wait(seen, Clock::now()));
    int forwarded = 0;
    while (rig.packets.try_recv()) ++forwarded;
    EXPECT_EQ(forwarded, 26);
    rig.loop_send(12, 26);  // waits for the next status
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(1, 10), motion(2, 11)}));
    rig.status(27);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(27, 12)});
    EXPECT_EQ(rig.stat(Stat::missed_status_cycles), 24u);
}

// Hands the loop's set-point to the thread the moment a given status is read: the loop sending while
// the thread is still reading (gathering a burst, or late itself).
struct HandOverWhileReading : StmoTelemetrySink {
    Sender<ToThreadMessage> tx;
    uint32_t on_seq;
    double j1;
    uint32_t computed_from;
    HandOverWhileReading(Sender<ToThreadMessage> t, uint32_t on, double j, uint32_t from)
        : tx(std::move(t)), on_seq(on), j1(j), computed_from(from) {}
    void on_start() override {}
    void on_send(const TxPackets&, uint64_t, uint32_t) override {}
    void on_receive(const RxPackets& p, uint64_t, uint32_t) override {
        const auto* s = std::get_if<RobotStatusPacket>(&p);
        if (s != nullptr && s->seq == on_seq) tx.send(loop_setpoint(j1, computed_from));
    }
};

// Status 1 is open (no set-point was queued for it); statuses 2 to 4 come in one read, and the loop's
// set-point reaches the thread as status `on` is read. One there before a status came was computed
// before it: it answers the first status of the read, as it would have had it come a moment earlier,
// not the newest, which would put the loop cycles behind. One that came after a newer status
// still answers no status that newer one overtook.
TEST(StmoControlLoop, ASetPointHandedOverWhileStatusesAreReadAnswersTheFirstOfThem) {
    struct Case {
        const char* name;
        uint32_t on;
        uint32_t computed_from;
        uint32_t answers;
    };
    const Case cases[] = {
        {"from the open status, handed as the first of the read comes", 2, 1, 2},
        {"from an older status, handed as the first of the read comes", 2, 0, 2},
        {"from the open status, handed as the last of the read comes", 4, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_channel<ToThreadMessage>();
        auto sink = std::make_shared<HandOverWhileReading>(std::move(tx), c.on, 9, c.computed_from);
        Rig rig(10, false, sink);
        rig.ctx->take_messages_from(&rx);
        rig.shared.signal->control_loop_active = true;
        rig.status(1);
        rig.ctx->handle_socket();
        ASSERT_EQ(motions(sent_out(rig)), std::vector<Out>{});
        for (uint32_t seq = 2; seq <= 4; ++seq) rig.status(seq);
        rig.ctx->handle_socket();
        EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(c.answers, 9)});
    }
}

// A read (this thread late) that takes a status ready for commands and then the first of a pause: the
// set-point queued before them answers the ready one. Left queued, it was replaced by the loop's next
// set-point, computed from the pause, and the controller never had an answer for the ready status.
TEST(StmoControlLoop, AReadEndingInAPauseStillAnswersTheReadyStatusItOvertook) {
    Rig rig;
    rig.shared.signal->control_loop_active = true;
    rig.status(1);
    rig.ctx->handle_socket();
    rig.loop_send(10, 1);  // for the next status
    rig.status(2);
    rig.status(3, 0x00);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(2, 10)});
    EXPECT_EQ(rig.ctx->queued(), 0u);
    rig.loop_send(11, 3);  // from the pause: waits for the controller to be ready again
    rig.status(4);
    rig.ctx->handle_socket();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(4, 11)});
}

// A loop split over two threads (one waits for statuses, the other sends): the sending thread held up
// while three statuses came, its set-points then come together. The first answers the open status late;
// the next two could each answer only the status after it, and the newer replaces the older. Queued
// behind each other, every later set-point went out a status late, for good.
TEST(StmoControlLoop, ASetPointFromAStatusAlreadyPassedReplacesAnOlderOneWaiting) {
    Rig rig;
    rig.shared.signal->control_loop_active = true;
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        rig.status(seq);
        rig.ctx->handle_socket();  // nothing queued: each left open, and closed by the next
    }
    rig.loop_send(10, 1);  // late: answers the open status 3
    rig.loop_send(11, 2);  // for the next status
    rig.loop_send(12, 3);  // for the next status too: replaces 11
    for (uint32_t seq = 4; seq <= 5; ++seq) {
        rig.status(seq);
        rig.ctx->handle_socket();
        rig.loop_send(9 + seq, seq);
    }
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(3, 10), motion(4, 12), motion(5, 13)}));
    EXPECT_EQ(rig.ctx->queued(), 1u);  // the set-point from status 5, for the next
}

// A loop that sends several set-points for each status it is handed (a set-point, then corrections
// of it, from one thread or several): the newest answers the next status, and the others never go
// out. Queued behind each other, the first of each went out, and with three a status the queue grew
// by one every cycle. A last flag stays with the set-point that replaced it.
TEST(StmoControlLoop, SetPointsFromOneStatusReplaceEachOtherAndTheNewestGoesOut) {
    struct Case {
        const char* name;
        int per_status;
        bool first_flagged_last;  // the first set-point of the last status carries the last flag
    };
    const Case cases[] = {
        {"two per status", 2, false},
        {"three per status", 3, false},
        {"three per status, the first of the last flagged last", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.shared.signal->control_loop_active = true;
        std::vector<Out> expected;
        for (uint32_t seq = 1; seq <= 5; ++seq) {
            rig.status(seq);
            rig.ctx->handle_socket();
            // The newest computed from the status before answers this one.
            if (seq > 1)
                expected.push_back(motion(seq, 10.0 * (seq - 1) + c.per_status, c.first_flagged_last && seq == 5));
            for (int k = 1; k <= c.per_status; ++k)
                rig.loop_send(10.0 * seq + k, seq, c.first_flagged_last && seq == 4 && k == 1);
            EXPECT_EQ(rig.ctx->queued(), 1u);
        }
        EXPECT_EQ(motions(sent_out(rig)), expected);
    }
}

// While the controller takes no commands, each status it sends is still handed to the loop and draws
// a set-point: the newest replaces the loop's set-point waiting, so that once the controller is ready
// again the next status takes the newest and nothing is left behind to go out late. A last flag
// stays with the set-point that replaced it; a batch is never replaced.
TEST(StmoControlLoop, WhileNotReadyOnlyTheLoopsNewestSetPointWaits) {
    struct Case {
        const char* name;
        void (*pause)(Rig&);  // statuses 2 and 3 come not ready; the loop's set-points in between
        std::vector<Out> out;  // what answers status 4, ready again, then 5
        size_t left;           // set-points still queued after that
    };
    const Case cases[] = {
        {"the newest waits", [](Rig& r) {
             r.status(2, 0x00);
             r.ctx->handle_socket();
             r.loop_send(11, 2);
             r.status(3, 0x00);
             r.ctx->handle_socket();
             r.loop_send(12, 3);
         }, {motion(4, 12)}, 0},
        {"a last flag stays", [](Rig& r) {
             r.status(2, 0x00);
             r.ctx->handle_socket();
             r.loop_send(11, 2, true);
             r.status(3, 0x00);
             r.ctx->handle_socket();
             r.loop_send(12, 3);
         }, {motion(4, 12, true)}, 0},
        {"a batch neither replaces nor is replaced", [](Rig& r) {
             r.status(2, 0x00);
             r.ctx->handle_socket();
             r.queue_j1({20});
             r.status(3, 0x00);
             r.ctx->handle_socket();
             r.loop_send(12, 3);
         }, {motion(4, 10), motion(5, 20)}, 1},
        // Read together (this thread late): the set-point waiting answers the ready one, never
        // the status before it, which takes none.
        {"the last status not ready comes in one read with the first ready", [](Rig& r) {
             r.status(2, 0x00);
             r.ctx->handle_socket();
             r.loop_send(11, 2);
             r.status(3, 0x00);
         }, {motion(4, 11)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.shared.signal->control_loop_active = true;
        rig.status(1);
        rig.ctx->handle_socket();
        rig.loop_send(10, 1);  // queued for status 2, which comes not ready
        c.pause(rig);
        EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{});
        rig.status(4);
        rig.ctx->handle_socket();
        rig.status(5);
        rig.ctx->handle_socket();
        EXPECT_EQ(motions(sent_out(rig)), c.out);
        EXPECT_EQ(rig.ctx->queued(), c.left);
    }
}

// The loop is offered only a status the thread answered or left open, each once: one it does not
// answer would draw a set-point that no status takes. A not-ready status is offered all the same,
// so the loop sees that the controller takes no commands.
TEST(StmoControlLoop, OnlyAStatusAnsweredOrLeftOpenIsOfferedOnce) {
    struct Step {
        const char* name;
        void (*act)(Rig&);
        std::optional<uint32_t> offered;  // the status offered afterwards; none: no new offer
    };
    const Step steps[] = {
        {"a status, left open", [](Rig& r) { r.status(5); }, 5},
        {"the same status again", [](Rig& r) { r.status(5); }, std::nullopt},
        {"an older one", [](Rig& r) { r.status(4); }, std::nullopt},
        {"the next, answered by a set-point", [](Rig& r) {
             r.loop_send(1, 5);
             r.status(6);
         }, 6},
        {"a status not ready for commands", [](Rig& r) { r.status(7, 0x00); }, 7},
        {"the buffer full: withheld", [](Rig& r) {
             r.ctx->buffer().depth = BUFFER_CAPACITY;
             r.status(8);
         }, std::nullopt},
        {"after a stop", [](Rig& r) {
             r.ctx->handle_message(StopMessage{});
             r.status(9);
         }, std::nullopt},
    };
    Rig rig;
    rig.shared.signal->control_loop_active = true;
    uint64_t number = rig.shared.signal->offered().number;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(rig);
        rig.ctx->handle_socket();
        const auto offer = rig.shared.signal->offered();
        if (step.offered) {
            EXPECT_GT(offer.number, number);
            EXPECT_EQ(offer.seq, step.offered);
        } else {
            EXPECT_EQ(offer.number, number);
        }
        number = offer.number;
    }
    // A start offers nothing until the new session's first status is answered.
    rig.start();
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.shared.signal->offered().seq, std::nullopt);
    rig.status(1);
    rig.ctx->handle_socket();
    EXPECT_EQ(rig.shared.signal->offered().seq, 1u);
}

// A repeat of the open status is no newer one: a late set-point still answers the open status.
TEST(StmoControlLoop, ARepeatLeavesTheOpenStatusOpen) {
    Rig rig;
    rig.shared.signal->control_loop_active = true;
    rig.status(1);
    rig.ctx->handle_socket();
    rig.loop_send(9, 1);
    rig.status(2);
    rig.ctx->handle_socket();
    rig.status(3);
    rig.ctx->handle_socket();  // left open: the loop is late
    rig.status(3);
    rig.ctx->handle_socket();  // the network repeats it
    rig.loop_send(10, 2);
    EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(2, 9), motion(3, 10)}));
    EXPECT_EQ(rig.ctx->queued(), 0u);
}

// ---- A start is taken once the controller answers it

// A status the old session sent reaches the thread after the start went out, before the version
// reply: it draws no set-point, whether read with the reply or before it, and the new session's
// first statuses are answered.
TEST(StmoStart, AStatusBeforeTheVersionReplyIsTheOldSessionsAndDrawsNothing) {
    for (bool same_read : {true, false}) {
        SCOPED_TRACE(same_read ? "read with the reply" : "read before the reply");
        Rig rig;
        rig.queue_j1({2});
        rig.status(1000);
        rig.ctx->handle_socket();
        EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(1000, 2)});
        rig.ctx->handle_message(StopMessage{});
        rig.queue_j1({60, 61, 62});
        rig.ctx->handle_message(StartMessage{});
        rig.status(1001);  // the old session's, on its way
        if (!same_read) rig.ctx->handle_socket();
        rig.raw(testing::kVersionReply);
        for (uint32_t seq : {1u, 2u, 3u}) {  // the new session numbers afresh
            rig.status(seq);
            rig.ctx->handle_socket();
        }
        EXPECT_EQ(motions(sent_out(rig)), (std::vector<Out>{motion(1, 60), motion(2, 61), motion(3, 62)}));
        EXPECT_EQ(rig.stat(Stat::stale_statuses), 0u);
    }
}

// ---- The thread's end

// Set-points still queued when the thread ends, or still in the channel because the thread ended
// before its turn to read them (disconnect right after stop), are counted in the stop's warning.
TEST(StmoExit, SetPointsDroppedAtTheEndAreCountedInTheStopsWarning) {
    for (bool in_channel : {false, true}) {
        SCOPED_TRACE(in_channel ? "unread in the channel" : "queued");
        testing::FreshLogging fresh;
        log::detail::reset_for_test(log::Level::Warn);
        testing::StderrCapture capture;
        auto [tx, rx] = make_channel<ToThreadMessage>();
        Rig rig;
        rig.ctx->take_messages_from(&rx);
        auto handle = make_handle();
        std::vector<MotionCommandPacket> batch(4);
        for (auto& c : batch) c.joint_format = true;
        if (in_channel) {
            tx.send(MotionMessage{MaybeMany{std::move(batch)}, BatchHandle(handle)});
            tx.send(StopMessage{});
            tx.send(StopMessage{});
        } else {
            rig.ctx->handle_message(MotionMessage{MaybeMany{std::move(batch)}, BatchHandle(handle)});
        }
        rig.ctx->exit();
        EXPECT_FALSE(handle_is_set(handle));
        const auto records = capture.stop();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("WARN kelvane::stmo::driver: STMO stop dropped queued motion commands dropped=4\n"),
                  std::string::npos)
            << records[0];
    }
}

// The loop's last set-point, still in the channel when the thread ends, answers the open status.
TEST(StmoExit, ALastSetPointStillInTheChannelAnswersTheOpenStatus) {
    auto [tx, rx] = make_channel<ToThreadMessage>();
    Rig rig;
    rig.ctx->take_messages_from(&rx);
    rig.shared.signal->control_loop_active = true;
    rig.status(7);
    rig.ctx->handle_socket();
    MotionCommandPacket last;
    last.joint_format = true;
    last.last_command = true;
    last.position[0] = 5;
    tx.send(MotionMessage{MaybeMany{last}, BatchHandle{}});
    tx.send(StopMessage{});
    rig.ctx->exit();
    EXPECT_EQ(motions(sent_out(rig)), std::vector<Out>{motion(7, 5, true)});
}

}  // namespace
}  // namespace kelvane::stmo
