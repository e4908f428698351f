// HSPO stream clock: acceptance, wraps, restarts, repeats, history bounds, recent packets and look-ups.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hspo/stream_clock.hpp"

namespace kelvane::hspo {
namespace {

constexpr uint64_t kHost = 1'700'000'000'000'000;  // µs since the epoch

uint64_t us_of(const std::optional<HostTime>& t) {
    return t->secs * 1000000 + t->nanos / 1000;
}

TEST(HspoClock, EmptyStreamHasNoTimes) {
    StreamClock c;
    EXPECT_FALSE(c.system_time_of(0, 0, c.generation()).has_value());
    EXPECT_FALSE(c.system_time_of(5, 1000, c.generation()).has_value());
}

TEST(HspoClock, FirstPacketMapsToItsOwnReceiveTime) {
    StreamClock c;
    EXPECT_TRUE(c.accept(10, 5000, kHost + 123));
    ASSERT_EQ(c.history().size(), 1u);
    EXPECT_EQ(c.history().front(), (StreamClock::Point{10, 5000, 0}));
    const auto t = c.system_time_of(10, 5000, c.generation());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->secs, (kHost + 123) / 1000000);
    EXPECT_EQ(t->nanos, static_cast<uint32_t>((kHost + 123) % 1000000) * 1000);
}

TEST(HspoClock, ForwardPacketsMoveByControllerClock) {
    StreamClock c;
    ASSERT_TRUE(c.accept(1, 1000, kHost));
    ASSERT_TRUE(c.accept(3, 9000, kHost + 8500));  // host sees a little jitter
    EXPECT_EQ(c.step_rate(), 4000u);
    EXPECT_EQ(c.history().size(), 1u);  // no new offset
    // The last packet maps to its own time; the earlier one lies 8000 µs before it.
    EXPECT_EQ(us_of(c.system_time_of(3, 9000, c.generation())), kHost + 8500);
    EXPECT_EQ(us_of(c.system_time_of(1, 1000, c.generation())), kHost + 500);
}

TEST(HspoClock, BackwardIndexRejectedUntilSixteenthThenRestart) {
    StreamClock c;
    ASSERT_TRUE(c.accept(1000, 50000, kHost));
    ASSERT_TRUE(c.accept(1001, 54000, kHost + 4000));
    ASSERT_TRUE(c.step_rate().has_value());
    for (uint32_t i = 0; i < 15; ++i) {
        EXPECT_FALSE(c.accept(i, 100 + i, kHost + 10000 + i)) << i;
    }
    EXPECT_EQ(c.offset(), 0u);
    EXPECT_EQ(us_of(c.system_time_of(1001, 54000, c.generation())), kHost + 4000);  // unchanged
    EXPECT_TRUE(c.accept(15, 200, kHost + 20000));
    // offset = (20000 - 4000) + 0 + 54000 - 200
    EXPECT_EQ(c.offset(), 16000u + 54000u - 200u);
    EXPECT_FALSE(c.step_rate().has_value());
    ASSERT_EQ(c.history().size(), 1u);
    EXPECT_EQ(c.history().front(), (StreamClock::Point{15, 200, 69800}));
    EXPECT_EQ(us_of(c.system_time_of(15, 200, c.generation())), kHost + 20000);
}

// After a restart the history covers only the packets from the restart on: a packet queued from
// the stream before it has no known receive time any more.
TEST(HspoClock, PacketsFromBeforeARestartHaveNoTime) {
    struct Case {
        uint32_t index;
        uint32_t clock;
        uint32_t generation;             // the stamp the packet was accepted with
        std::optional<uint64_t> expect;  // µs since the epoch
    };
    StreamClock c;
    ASSERT_TRUE(c.accept(1000, 5'000'000, kHost));
    ASSERT_TRUE(c.accept(1001, 5'008'000, kHost + 8000));
    EXPECT_EQ(c.generation(), 0u);
    for (uint32_t i = 1; i <= 15; ++i) ASSERT_FALSE(c.accept(i, i * 8000, kHost + 10000 + i));
    ASSERT_TRUE(c.accept(16, 128'000, kHost + 20000));  // the restart
    EXPECT_EQ(c.generation(), 1u);
    ASSERT_TRUE(c.accept(17, 136'000, kHost + 28000));
    const Case cases[] = {
        {1000, 5'000'000, 0, std::nullopt},  // before the restart, above the new indices
        {1001, 5'008'000, 0, std::nullopt},
        {15, 120'000, 1, std::nullopt},      // rejected while the restart was not yet clear
        {16, 128'000, 1, kHost + 20000},     // the restart packet itself
        {17, 136'000, 1, kHost + 28000},     // after it
        {18, 144'000, 1, std::nullopt},      // beyond the last accepted packet
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.index);
        const auto t = c.system_time_of(k.index, k.clock, k.generation);
        ASSERT_EQ(t.has_value(), k.expect.has_value());
        if (t) {
            EXPECT_EQ(us_of(t), *k.expect);
        }
    }
}

// Once the restarted stream has counted past the old packets' indices, only their stamp tells them apart.
TEST(HspoClock, OldPacketsStayWithoutTimeOnceTheNewStreamCountsPastThem) {
    StreamClock c;
    for (uint32_t i = 100; i <= 104; ++i) ASSERT_TRUE(c.accept(i, 5'000'000, kHost + i));
    for (uint32_t i = 1; i <= 15; ++i) ASSERT_FALSE(c.accept(i, 100 + (i - 1) * 8000, kHost + 1000 + i * 8000));
    for (uint32_t i = 16; i <= 200; ++i) ASSERT_TRUE(c.accept(i, 100 + (i - 1) * 8000, kHost + 1000 + i * 8000));
    EXPECT_FALSE(c.system_time_of(100, 5'000'000, 0).has_value());
    EXPECT_FALSE(c.system_time_of(104, 5'000'000, 0).has_value());
    EXPECT_EQ(us_of(c.system_time_of(150, 100 + 149 * 8000, c.generation())), kHost + 1000 + 150 * 8000);
}

TEST(HspoClock, WithoutARestartEveryPacketStillMaps) {
    StreamClock c;
    ASSERT_TRUE(c.accept(10, 80'000, kHost));
    // Indices beyond the last and before the first keep mapping through the controller clock.
    EXPECT_EQ(us_of(c.system_time_of(12, 96'000, c.generation())), kHost + 16000);
    EXPECT_EQ(us_of(c.system_time_of(5, 80'000, c.generation())), kHost);
}

TEST(HspoClock, ForwardPacketResetsBackwardCount) {
    StreamClock c;
    ASSERT_TRUE(c.accept(100, 1000, kHost));
    for (uint32_t i = 0; i < 10; ++i) EXPECT_FALSE(c.accept(5 + i, 10 + i, kHost));
    EXPECT_TRUE(c.accept(101, 2000, kHost + 1000));
    for (uint32_t i = 0; i < 15; ++i) EXPECT_FALSE(c.accept(20 + i, 30 + i, kHost)) << i;
    EXPECT_TRUE(c.accept(35, 45, kHost + 2000));
}

// A packet dropped as out of order was received all the same: copies of it, however many, are no
// more backward packets, and only new ones make up the sixteen of a new start.
TEST(HspoClock, CopiesOfADroppedPacketNeverCountTowardANewStart) {
    StreamClock c;
    ASSERT_TRUE(c.accept(100, 1000, kHost));
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(c.accept(5, 10, kHost + 10)) << i;
    for (uint32_t i = 0; i < 14; ++i) EXPECT_FALSE(c.accept(6 + i, 11 + i, kHost + 20)) << i;
    EXPECT_TRUE(c.accept(20, 25, kHost + 30));  // the sixteenth backward packet
}

TEST(HspoClock, ClockWrapGrowsOffsetAndLearnsPeriod) {
    StreamClock c;
    ASSERT_TRUE(c.accept(1, 4'294'967'000u, kHost));
    ASSERT_TRUE(c.accept(2, 200, kHost + 496));
    // No step rate yet: larger of elapsed (496) and 0, plus 4294967000 - 200.
    const uint64_t v = 496 + uint64_t{4'294'967'000u} - 200;
    EXPECT_EQ(c.offset(), v);
    EXPECT_EQ(c.wrap_period(), v);
    EXPECT_EQ(c.history().size(), 2u);
    EXPECT_EQ(us_of(c.system_time_of(2, 200, c.generation())), kHost + 496);
    // A packet still queued from before the wrap keeps its own time.
    EXPECT_EQ(us_of(c.system_time_of(1, 4'294'967'000u, c.generation())), kHost);
}

TEST(HspoClock, WrapUsesExpectedAdvanceWhenLarger) {
    StreamClock c;
    ASSERT_TRUE(c.accept(1, 4'294'960'000u, kHost));
    ASSERT_TRUE(c.accept(2, 4'294'964'000u, kHost + 4000));  // step rate 4000
    ASSERT_TRUE(c.accept(4, 1000, kHost + 4100));             // host time barely moved
    EXPECT_EQ(c.offset(), 8000 + uint64_t{4'294'964'000u} - 1000);
}

TEST(HspoClock, SameIndexSmallerClockIsNotAWrap) {
    StreamClock c;
    ASSERT_TRUE(c.accept(7, 100000, kHost));
    ASSERT_TRUE(c.accept(7, 90000, kHost + 50));
    EXPECT_EQ(c.offset(), 0u);
    EXPECT_FALSE(c.wrap_period().has_value());
    EXPECT_EQ(c.history().size(), 1u);
    EXPECT_EQ(us_of(c.system_time_of(7, 90000, c.generation())), kHost + 50);
}

struct Packet {
    uint32_t index;
    uint32_t clock;
    uint64_t host;  // µs after kHost
    bool accepted = true;
    int repeat = 1;  // a run of packets, index and clock one up from each to the next
};

// Feeds the packets in order. After each, the last accepted packet maps exactly to its own
// receive time; at the end, every accepted packet of the current stream maps within `jitter` of
// its own (a wrong wrap puts it a whole clock period off), and those from before a restart to none.
void expect_each_packet_on_its_own_time(const std::vector<Packet>& packets, uint64_t jitter) {
    StreamClock c;
    struct Stamped {
        Packet p;
        uint32_t generation;
    };
    std::vector<Stamped> accepted;
    for (const Packet& p : packets) {
        for (int i = 0; i < p.repeat; ++i)
            ASSERT_EQ(c.accept(p.index + i, p.clock + i, kHost + p.host), p.accepted) << i;
        if (!p.accepted) continue;
        accepted.push_back({p, c.generation()});
        EXPECT_EQ(us_of(c.system_time_of(p.index, p.clock, c.generation())), kHost + p.host)
            << p.index << "/" << p.clock;
    }
    for (const Stamped& s : accepted) {
        SCOPED_TRACE(testing::Message() << s.p.index << "/" << s.p.clock);
        const auto t = c.system_time_of(s.p.index, s.p.clock, s.generation);
        if (s.generation != c.generation()) {
            EXPECT_FALSE(t.has_value());  // from before the restart
            continue;
        }
        ASSERT_TRUE(t.has_value());
        const int64_t off = static_cast<int64_t>(us_of(t) - (kHost + s.p.host));
        EXPECT_LE(off < 0 ? -off : off, static_cast<int64_t>(jitter)) << "mapped " << off << " µs off";
    }
}

struct Sequence {
    const char* name;
    std::vector<Packet> packets;
};

// A same-index packet with a smaller clock is no wrap, but its clock can lie below the point at
// which the offset in force took its value. It, and later packets below that point, must still
// map through that offset and not through an older one, a whole offset (a period) early.
TEST(HspoClock, SameIndexSmallerClockKeepsEveryPacketOnItsOwnTime) {
    // Host times follow the controller clock but for a few hundred µs at the same-index steps.
    const Sequence cases[] = {
        {"after a wrap",
         {{1, 4'294'967'000u, 0}, {2, 200, 500}, {2, 100, 600}, {3, 150, 650}, {4, 1200, 1700}}},
        {"below the wrap point at a later index, then the next wrap",
         {{1, 4'294'967'000u, 0},
          {2, 200, 500},
          {3, 300, 600},
          {3, 100, 650},
          {4, 150, 700},                                 // 50 µs per index step
          {85'899'201, 4'294'960'000u, 4'294'960'550u},  // same rate up to the top of the clock
          {85'899'202, 300, 4'294'968'150u}}},           // wraps by the learnt period again
        {"after a restart",
         {{1000, 50000, 0},
          {1001, 54000, 4000},
          {.index = 5, .clock = 10, .host = 10000, .accepted = false, .repeat = 15},
          {5, 200, 20000},  // the sixteenth backward packet: offset 69800
          {5, 100, 20050},
          {6, 8100, 28050}}},
    };
    for (const Sequence& k : cases) {
        SCOPED_TRACE(k.name);
        expect_each_packet_on_its_own_time(k.packets, 1000);
    }
}

// Motion groups stamp their packets of one cycle with the same index and clocks a little apart,
// so a wrap can fall between two packets of one index, arriving in either order. Neither may put
// a packet a clock period off, nor make the next index look like a second wrap.
TEST(HspoClock, PacketsOfOneIndexOnBothSidesOfAWrapKeepTheirOwnTimes) {
    constexpr uint32_t kTop = 4'294'967'295u;  // 2^32 - 1
    constexpr uint64_t kPeriod = uint64_t{1} << 32;
    // Host times follow the controller clock; a packet stamped before its sibling but received
    // after it is off by the clocks' distance (up to 1.3 ms here), never by a period.
    const Sequence cases[] = {
        {"the packet after the wrap first",
         {{1, kTop - 2999, 0}, {2, 1000, 4000}, {2, kTop - 299, 4050}, {3, 3100, 6100}, {4, 5200, 8200}}},
        {"the packet after the wrap first, then another after it",
         {{1, kTop - 2999, 0},
          {2, 1000, 4000},
          {2, kTop - 299, 4050},
          {2, 1100, 4100},
          {3, 3100, 6100},
          {4, 5200, 8200}}},
        {"the packet before the wrap first",
         {{1, kTop - 5999, 0}, {2, kTop - 1999, 4000}, {2, 2000, 4100}, {3, 6000, 8100}, {4, 10000, 12100}}},
        {"the packet before the wrap first, then a smaller clock of its index",
         {{1, kTop - 5999, 0}, {2, kTop - 1999, 4000}, {2, 2000, 4100}, {2, 1500, 4150}, {3, 6000, 8100}}},
        {"the first packet of the stream is the one after the wrap",
         {{2, 1000, 0}, {2, kTop - 299, 50}, {3, 3100, 2100}, {4, 5200, 4200}}},
        {"the first packet of the stream is the one after the wrap, then a later wrap",
         {{2, 1000, 0},
          {2, kTop - 299, 50},
          {3, 3100, 2100},
          {1'000'000, kTop - 999, 4'294'965'296u},  // 4295 µs per index step up to the top
          {1'000'001, 3295, 4'294'969'591u}}},
        {"the restart packet is the one after the wrap",
         {{1000, 50000, 0},
          {1001, 54000, 4000},
          {.index = 5, .clock = 10, .host = 10000, .accepted = false, .repeat = 15},
          {5, 200, 20000},
          {5, kTop - 299, 20050},
          {6, 8100, 28050}}},
        // The first wrap falls inside a pause of more than a period: its step spans two or
        // three periods, yet the next wrap must still be seen between two packets of one index.
        {"the first wrap inside a pause of over one period, then the packet before the next wrap first",
         {{1, kTop - 2999, 0},
          {2, 1000, kPeriod + 4000},  // the clock wrapped twice
          {3, 5000, kPeriod + 8000},
          {1'000'003, kTop - 1999, 2 * kPeriod + 1000},
          {1'000'003, 2000, 2 * kPeriod + 1100},
          {1'000'004, 6000, 2 * kPeriod + 5100}}},
        {"the first wrap inside a pause of over two periods, then the packet before the next wrap first",
         {{1, kTop - 2999, 0},
          {2, 1000, 2 * kPeriod + 4000},  // the clock wrapped three times
          {3, 5000, 2 * kPeriod + 8000},
          {1'000'003, kTop - 1999, 3 * kPeriod + 1000},
          {1'000'003, 2000, 3 * kPeriod + 1100},
          {1'000'004, 6000, 3 * kPeriod + 5100}}},
    };
    for (const Sequence& k : cases) {
        SCOPED_TRACE(k.name);
        expect_each_packet_on_its_own_time(k.packets, 2000);
    }
}

// A 32-bit clock wraps at least every 2^32 µs. A wrap seen only after a longer pause moves the
// offset by all the time that passed, but the period it learns is never above the clock's range.
TEST(HspoClock, AWrapAfterALongPauseLearnsAtMostTheClockRange) {
    constexpr uint64_t kPeriod = uint64_t{1} << 32;
    struct Case {
        uint64_t pause;  // host µs between the two packets
        uint64_t step;   // the offset step: the pause plus the clock distance across the wraps
        uint64_t period;
    };
    const Case cases[] = {
        {kPeriod + 4000, 2 * kPeriod, kPeriod},
        {2 * kPeriod + 4000, 3 * kPeriod, kPeriod},
        {5000, kPeriod + 1000, kPeriod},
        {3000, kPeriod - 1000, kPeriod - 1000},  // a shorter period is learnt as it is
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pause);
        StreamClock c;
        ASSERT_TRUE(c.accept(1, 4'294'964'296u, kHost));  // 2^32 - 3000
        ASSERT_TRUE(c.accept(2, 1000, kHost + k.pause));
        EXPECT_EQ(c.offset(), k.step);
        EXPECT_EQ(c.wrap_period(), k.period);
    }
}

TEST(HspoClock, SameIndexSmallClockInTopQuarterIsAWrap) {
    StreamClock c;
    ASSERT_TRUE(c.accept(7, 4'000'000'000u, kHost));
    ASSERT_TRUE(c.accept(7, 10, kHost + 5));
    EXPECT_GT(c.offset(), 0u);
}


// A packet the stream still keeps among its recent ones maps to the time it was received, whatever
// came after it: restarts no rule sees, repeats, late datagrams.
TEST(HspoClock, RecentPacketsKeepTheirOwnReceiveTimes) {
    const Sequence cases[] = {
        {"index back by 10, clock started again",
         {{1000, 3'000'000'000u, 0},
          {1001, 3'000'008'000u, 8000},
          {.index = 991, .clock = 5'000'000, .host = 300'000, .accepted = false, .repeat = 10},
          {1001, 5'080'000, 380'000},  // same index, the new clock: accepted
          {1002, 5'088'000, 388'000}}},
        {"index forward, clock started again",
         {{1000, 3'000'000'000u, 0},
          {1001, 3'000'008'000u, 8000},
          {500'000, 5'000'000, 300'000},
          {500'001, 5'008'000, 308'000}}},
        {"index back by 10, clock started again higher",
         {{1000, 5'000'000, 0},
          {1001, 5'008'000, 8000},
          {.index = 991, .clock = 3'000'000'000u, .host = 300'000, .accepted = false, .repeat = 10},
          {1001, 3'000'080'000u, 380'000},
          {1002, 3'000'088'000u, 388'000}}},
        {"a late packet of the next index",
         {{1, 8000, 0}, {2, 16000, 8000}, {3, 24000, 166'000}, {4, 32000, 166'100}}},
    };
    for (const Sequence& k : cases) {
        SCOPED_TRACE(k.name);
        StreamClock c(64);
        struct Kept {
            Packet p;
            StreamClock::Stamp stamp;
        };
        std::vector<Kept> kept;
        for (const Packet& p : k.packets) {
            for (int i = 0; i < p.repeat; ++i) {
                const auto stamp = c.accept_stamped(p.index, p.clock, kHost + p.host);
                ASSERT_EQ(stamp.has_value(), p.accepted) << p.index;
                if (stamp) kept.push_back({p, *stamp});
            }
        }
        for (const Kept& s : kept) {
            SCOPED_TRACE(testing::Message() << s.p.index << "/" << s.p.clock);
            EXPECT_EQ(us_of(c.system_time_of(s.p.index, s.p.clock, s.stamp.generation, s.stamp.sequence)),
                      kHost + s.p.host);
        }
    }
}

// Once a packet has left the recent ones its time is mapped through the history. Across a restart
// that the backward-index rule did not see, that mapping would be an hour or a pause off: none.
TEST(HspoClock, OlderPacketsAcrossAnUnseenRestartHaveNoTime) {
    struct Case {
        const char* name;
        std::vector<Packet> before;  // the old stream
        std::vector<Packet> after;   // the restarted one, more packets than the stream keeps
        bool old_known;              // whether the old packets keep a time (no restart happened)
    };
    auto run = [](uint32_t index, uint32_t clock, uint64_t host, uint32_t n) {
        std::vector<Packet> v;
        for (uint32_t k = 0; k < n; ++k) v.push_back({index + k, clock + k * 8000, host + k * 8000u});
        return v;
    };
    const Case cases[] = {
        {"same index, clock started again lower", run(1000, 3'000'000'000u, 0, 4),
         run(1003, 5'000'000, 300'000, 8), false},
        {"same index, clock started again higher", run(1000, 5'000'000, 0, 4),
         run(1003, 3'000'000'000u, 300'000, 8), false},
        {"index forward, clock started again", run(1000, 3'000'000'000u, 0, 4),
         run(500'000, 5'000'000, 300'000, 8), false},
        {"no restart: a pause", run(1000, 3'000'000'000u, 0, 4), run(1040, 3'000'320'000u, 320'000, 8), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        StreamClock c(4);
        std::vector<std::pair<Packet, StreamClock::Stamp>> old;
        for (const Packet& p : k.before)
            old.emplace_back(p, *c.accept_stamped(p.index, p.clock, kHost + p.host));
        for (const Packet& p : k.after) ASSERT_TRUE(c.accept(p.index, p.clock, kHost + p.host));
        for (const auto& [p, stamp] : old) {
            SCOPED_TRACE(p.index);
            const auto t = c.system_time_of(p.index, p.clock, stamp.generation, stamp.sequence);
            ASSERT_EQ(t.has_value(), k.old_known);
            if (t) {
                const int64_t off = static_cast<int64_t>(us_of(t) - (kHost + p.host));
                EXPECT_LE(off < 0 ? -off : off, 1000) << "mapped " << off << " µs off";
            }
        }
    }
}

TEST(HspoClock, RepeatedPacketIsDroppedAndMovesNothing) {
    StreamClock c;
    const auto first = c.accept_stamped(3, 3000, kHost);
    ASSERT_TRUE(first);
    ASSERT_TRUE(c.accept(4, 4000, kHost + 1000));
    EXPECT_FALSE(c.accept(4, 4000, kHost + 150'000));  // the newest again, 150 ms late
    EXPECT_FALSE(c.accept(3, 3000, kHost + 150'100));  // an older one again
    EXPECT_EQ(us_of(c.system_time_of(3, 3000, c.generation())), kHost);  // mapped: unmoved
    EXPECT_EQ(us_of(c.system_time_of(4, 4000, c.generation())), kHost + 1000);
    // Repeats of a recent packet are no backward run: they never add up to a restart.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(c.accept(3, 3000, kHost + 200'000));
    EXPECT_EQ(c.generation(), 0u);
    EXPECT_EQ(c.history().size(), 1u);
    // Another motion group's packet of the same index and clock is its own packet.
    EXPECT_TRUE(c.accept_stamped(4, 4000, kHost + 1100, 2));
    EXPECT_TRUE(c.accept(5, 5000, kHost + 2000));
}

TEST(HspoClock, HistoryKeepsThirtyTwoPointsAndOlderPacketsMapOneWrapBack) {
    StreamClock c;
    // The first packet and 32 wraps: 33 offset changes.
    uint32_t index = 100;
    uint64_t host = kHost;
    ASSERT_TRUE(c.accept(index, 4'000'000'000u, host));
    for (int w = 0; w < 32; ++w) {
        host += 10;
        ASSERT_TRUE(c.accept(++index, 100, host));
        host += 10;
        ASSERT_TRUE(c.accept(++index, 4'000'000'000u, host));
    }
    const auto h = c.history();
    ASSERT_EQ(h.size(), StreamClock::kHistoryMax);
    EXPECT_NE(h.front().offset, 0u);  // the first point is gone
    EXPECT_EQ(h.front().index, 101u);
    // Older than every remaining point: the oldest offset minus one period, floored at 0.
    const uint64_t period = *c.wrap_period();
    const uint64_t off = h.front().offset > period ? h.front().offset - period : 0;
    const int64_t base = static_cast<int64_t>(host - (4'000'000'000u + c.offset()));
    const auto t = c.system_time_of(100, 4'000'000'000u, c.generation());
    ASSERT_TRUE(t);
    EXPECT_EQ(us_of(t), static_cast<uint64_t>(static_cast<int64_t>(4'000'000'000u + off) + base));
}

TEST(HspoClock, LookupBeforeTheEpochGivesNothing) {
    StreamClock c;
    ASSERT_TRUE(c.accept(5, 4'000'000'000u, 10));  // received 10 µs after the epoch
    EXPECT_FALSE(c.system_time_of(5, 0, c.generation()).has_value());
}

// The repeat check looks back over the stream's last kRepeatWindow packets whatever the queue keeps:
// with a short queue and several motion groups the repeated packet is soon out of the queue's reach.
TEST(HspoClock, RepeatIsDroppedAmongTheRepeatWindowWhateverTheQueueKeeps) {
    constexpr uint32_t kWindow = StreamClock::kRepeatWindow;
    struct Case {
        size_t recent;     // the queue's capacity
        uint32_t between;  // packets of other groups accepted between the packet and its repeat
        bool dropped;
    };
    const Case cases[] = {{1, 1, true},           {1, 63, true},           {4, 5, true},
                          {128, 63, true},        {1, kWindow - 1, true},  {128, kWindow - 1, true},
                          {1, kWindow, false},    {128, kWindow, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "queue " << k.recent << ", " << k.between << " between");
        StreamClock c(k.recent);
        ASSERT_TRUE(c.accept_stamped(9, 9000, kHost, 0));
        for (uint32_t g = 1; g <= k.between; ++g) ASSERT_TRUE(c.accept_stamped(9, 9000, kHost + g, g));
        EXPECT_EQ(!c.accept_stamped(9, 9000, kHost + 500, 0).has_value(), k.dropped);
    }
}

// Copies that come late, twenty in a row, as a network that held them hands them on: lower indexes
// in a row, yet no new start of the stream. Copies more than 64 packets back used to be: from the
// sixteenth on each was accepted again, and every packet before lost its time. Copies from further
// back than the memory, dropped as out of order, come first in some cases: each used to push out of
// the memory the oldest packet taken, the one a later copy repeats.
TEST(HspoClock, LateCopiesNeverRestartTheStream) {
    struct Case {
        uint32_t back;   // how far before the newest the first copy's packet lies
        size_t recent;
        uint32_t count;  // copies, of that packet and the ones after it
        uint32_t older;  // copies from 1,100 back sent before them
    };
    const uint32_t window = StreamClock::kRepeatWindow;
    for (const Case& k : {Case{100, 4, 20, 0}, Case{100, 256, 20, 0}, Case{1000, 4, 20, 0}, Case{window - 1, 4, 20, 0},
                          Case{window - 1, 128, 25, 3}, Case{window - 1, 4, 25, 3}}) {
        SCOPED_TRACE(testing::Message() << k.back << " back, queue " << k.recent << ", " << k.older
                                        << " older copies first");
        StreamClock c(k.recent);
        const uint32_t newest = 1200;
        std::vector<StreamClock::Stamp> stamps;
        // The controller's clock: 1 ms a packet; the host receives each on time.
        for (uint32_t i = 1; i <= newest; ++i) stamps.push_back(*c.accept_stamped(i, i * 1000, kHost + i * 1000));
        for (uint32_t i = newest - 1100; i < newest - 1100 + k.older; ++i)
            EXPECT_FALSE(c.accept(i, i * 1000, kHost + 1'900'000 + i)) << "older copy of " << i;
        for (uint32_t i = newest - k.back; i < newest - k.back + k.count; ++i)
            EXPECT_FALSE(c.accept(i, i * 1000, kHost + 2'000'000 + i)) << "copy of " << i;
        EXPECT_EQ(c.generation(), 0u);
        for (uint32_t i = 1; i <= newest; ++i) {
            const auto& st = stamps[i - 1];
            const auto t = c.system_time_of(i, i * 1000, st.generation, st.sequence);
            // Packets older than the queue are mapped through the controller's clock, to the same time.
            ASSERT_EQ(us_of(t), kHost + i * 1000) << i;
        }
        EXPECT_TRUE(c.accept(newest + 1, (newest + 1) * 1000, kHost + (newest + 1) * 1000));
    }
}

// What the memory does not reach: copies of packets from further back than its 1,024 are lower
// indexes like any others, and sixteen different ones in a row are a new start.
TEST(HspoClock, CopiesFromBeyondTheMemoryCountAsLowerIndexes) {
    StreamClock c(4);
    for (uint32_t i = 1; i <= 1200; ++i) ASSERT_TRUE(c.accept(i, i * 1000, kHost + i * 1000));
    for (uint32_t i = 100; i < 115; ++i) EXPECT_FALSE(c.accept(i, i * 1000, kHost + 2'000'000 + i)) << i;
    // Copies of those dropped count no further.
    for (uint32_t i = 100; i < 115; ++i) EXPECT_FALSE(c.accept(i, i * 1000, kHost + 2'100'000 + i)) << i;
    EXPECT_EQ(c.generation(), 0u);
    EXPECT_TRUE(c.accept(115, 115'000, kHost + 2'200'000));
    EXPECT_EQ(c.generation(), 1u);
}

// A copy of a packet from before a restart of the stream, however late, is no packet of the new one.
TEST(HspoClock, ACopyFromBeforeARestartIsDropped) {
    StreamClock c(4);
    for (uint32_t i = 1000; i < 1010; ++i) ASSERT_TRUE(c.accept(i, i * 1000, kHost + i));
    for (uint32_t i = 1; i <= 16; ++i) EXPECT_EQ(c.accept(i, 5'000'000 + i * 1000, kHost + 100'000 + i), i == 16);
    ASSERT_EQ(c.generation(), 1u);
    EXPECT_FALSE(c.accept(1005, 1'005'000, kHost + 200'000));  // its index lies above the new stream's
    EXPECT_TRUE(c.accept(17, 5'017'000, kHost + 200'100));
}

uint64_t g_now_us = 0;
uint64_t fake_now() { return g_now_us; }

// A mapped look-up never answers a time before the receiver existed or after the moment it is
// asked: hostile indexes and clocks map packets there.
TEST(HspoClock, LookupsStayWithinTheReceiversLife) {
    const uint64_t born = kHost + 1'000'000;
    StreamClock c(1, StreamClock::Life{born, &fake_now});
    g_now_us = born + 10'000'000;
    const auto first = c.accept_stamped(100, 50'000'000, born + 2'000'000);
    ASSERT_TRUE(first);
    const auto second = c.accept_stamped(101, 50'008'000, born + 2'008'000);
    ASSERT_TRUE(second);
    struct Case {
        const char* name;
        uint32_t index;
        uint32_t clock;
        uint64_t sequence;
        std::optional<uint64_t> at;  // µs since the epoch, or none
    };
    const Case cases[] = {
        {"the newest, by its own time", 101, 50'008'000, second->sequence, born + 2'008'000},
        {"an older one, mapped", 100, 50'000'000, 0, born + 2'000'000},
        {"mapped to just after the receiver's creation", 100, 48'000'000 + 1, 0, born + 1},
        {"mapped to its creation", 100, 48'000'000, 0, born},
        {"mapped to before it existed", 100, 47'990'000, 0, std::nullopt},
        {"mapped to the moment asked", 200, 58'000'000, 0, born + 10'000'000},
        {"mapped past the moment asked", 200, 58'000'001, 0, std::nullopt},
        {"mapped days ahead", 300, 4'000'000'000u, 0, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto t = c.system_time_of(k.index, k.clock, c.generation(), k.sequence);
        ASSERT_EQ(t.has_value(), k.at.has_value());
        if (t) {
            EXPECT_EQ(us_of(t), *k.at);
        }
    }
}

// A kept packet gets the time the broker measured, whatever the receiver's life: the kernel took
// it just before the receiver was made, or the wall clock was set back since. Such packets used to
// get none. Only a time mapped through the controller's clock is bounded.
TEST(HspoClock, AKeptPacketGetsItsMeasuredTimeOutsideTheReceiversLife) {
    const uint64_t born = kHost + 1'000'000;
    StreamClock c(2, StreamClock::Life{born, &fake_now});
    g_now_us = born + 10'000;
    const auto held = c.accept_stamped(100, 50'000'000, born - 300);  // held by the kernel meanwhile
    ASSERT_TRUE(held);
    const auto fresh = c.accept_stamped(101, 50'008'300, born + 8'000);
    ASSERT_TRUE(fresh);
    struct Case {
        const char* name;
        uint64_t now;
        uint32_t index;
        uint32_t clock;
        uint64_t sequence;
        std::optional<uint64_t> at;  // µs since the epoch, or none
    };
    const Case cases[] = {
        {"received before the receiver was made", born + 10'000, 100, 50'000'000, held->sequence, born - 300},
        {"the same, mapped", born + 10'000, 100, 50'000'000, 0, std::nullopt},
        {"asked after the wall clock was set back", born + 7'999, 101, 50'008'300, fresh->sequence,
         born + 8'000},
        {"the same, mapped", born + 7'999, 101, 50'008'300, 0, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g_now_us = k.now;
        const auto t = c.system_time_of(k.index, k.clock, c.generation(), k.sequence);
        ASSERT_EQ(t.has_value(), k.at.has_value());
        if (t) {
            EXPECT_EQ(us_of(t), *k.at);
        }
    }
}

}  // namespace
}  // namespace kelvane::hspo
