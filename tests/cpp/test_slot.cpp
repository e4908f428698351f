// Tests of the once-settable slot and of the time-out arithmetic of waits.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/slot.hpp"

namespace kelvane {
namespace {

using IntSlot = Slot<int, std::string>;

struct SecsCase {
    double secs;
    std::optional<Duration> expected;
};

// Each case traces duration_from_secs on one input, for example 1.5 seconds giving 1 second and
// 500000000 nanoseconds, or 0.9999999999 rounding up to 1 second and 0 nanoseconds because the
// nanoseconds reach a full second.
TEST(DurationFromSecs, RoundsToNearestNanosecondAndRefusesWhatItCannotHold) {
    const double two64 = 18446744073709551616.0;
    // The largest double below 2^64 still fits in uint64_t, so it must come back as whole seconds
    // with zero nanoseconds, while 2^64 itself must be refused.
    const double below2_64 = std::nextafter(two64, 0.0);
    const SecsCase cases[] = {
        {0.0, Duration{0, 0}},
        {-0.0, Duration{0, 0}},
        {2.0, Duration{2, 0}},
        {1.5, Duration{1, 500000000}},
        {0.1, Duration{0, 100000000}},
        {123456.789, Duration{123456, 789000000}},
        {2.9e-9, Duration{0, 3}},  // truncation would give 2
        {5e-10, Duration{0, 1}},   // the double lies just above half a nanosecond
        {4.9e-10, Duration{0, 0}},
        {1e-10, Duration{0, 0}},
        {1e-300, Duration{0, 0}},
        {std::numeric_limits<double>::denorm_min(), Duration{0, 0}},
        {0.9999999999, Duration{1, 0}},  // rounding carries into the seconds
        {below2_64, Duration{static_cast<uint64_t>(below2_64), 0}},
        {two64, std::nullopt},
        {-1.0, std::nullopt},
        {-1e-300, std::nullopt},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const SecsCase& c : cases) {
        SCOPED_TRACE(c.secs);
        // The trace records the input, so a failure names the number that broke.
        EXPECT_EQ(duration_from_secs(c.secs), c.expected);
    }
}

TEST(Deadline, SaturatesToNoDeadlineAndMapsUnlimitedTimeOuts) {
    EXPECT_FALSE(deadline_after(std::nullopt));
    // A duration too large to add to the clock gives no deadline rather than an overflowed one.
    EXPECT_FALSE(deadline_after(Duration{std::numeric_limits<uint64_t>::max(), 999999999}));
    // int64_t max divided by 1e9 is 9223372036; one more second is a nanosecond count beyond
    // int64_t, so this is the smallest whole-second duration that must saturate.
    EXPECT_FALSE(deadline_after(Duration{std::numeric_limits<int64_t>::max() / 1000000000 + 1, 0}));

    const auto before = Clock::now();
    const Deadline in_a_second = deadline_after(Duration{1, 0});
    ASSERT_TRUE(in_a_second);
    // The deadline is compared against a time read before the call, so it must lie at least one
    // second after that time.
    EXPECT_GE(*in_a_second, before + std::chrono::seconds(1));
    const Deadline now = deadline_after(Duration{0, 0});
    ASSERT_TRUE(now);
    EXPECT_LE(*now, Clock::now());

    // Negative, NaN, infinite and too-large second counts all yield no deadline, meaning an
    // unlimited wait.
    for (double unlimited :
         {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 18446744073709551616.0, 1e300}) {
        SCOPED_TRACE(unlimited);
        EXPECT_FALSE(deadline_from_secs(unlimited));
    }
    EXPECT_TRUE(deadline_from_secs(0.0));
    // 1e-10 rounds to a zero duration yet still yields a deadline, unlike the refused inputs
    // above.
    EXPECT_TRUE(deadline_from_secs(1e-10));
}

TEST(Slot, FirstSettlementIsFinalAndReadingNeverEmpties) {
    IntSlot slot;
    EXPECT_FALSE(slot.is_set());
    EXPECT_EQ(slot.peek(), nullptr);
    EXPECT_FALSE(slot.settled_at());

    const HostTime at{1700000000, 250};
    EXPECT_TRUE(slot.settle_value(7, at));
    // Later settlements of every kind return false and leave the first value and time untouched.
    EXPECT_FALSE(slot.settle_error("late", HostTime{1, 1}));
    EXPECT_FALSE(slot.settle_value(8));
    EXPECT_FALSE(slot.settle_unanswered());

    // The slot is read twice to show that peek does not consume the outcome.
    for (int read = 0; read < 2; ++read) {
        ASSERT_TRUE(slot.is_set());
        const IntSlot::Outcome* o = slot.peek();
        ASSERT_NE(o, nullptr);
        const auto* v = std::get_if<IntSlot::Value>(o);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->value, 7);
        ASSERT_TRUE(slot.settled_at());
        EXPECT_EQ(slot.settled_at()->secs, at.secs);
        EXPECT_EQ(slot.settled_at()->nanos, at.nanos);
    }
}

TEST(Slot, ErrorCarriesItsTimeAndTheUnansweredMarkHasNone) {
    IntSlot failed;
    failed.settle_error("boom", HostTime{5, 6});
    ASSERT_NE(std::get_if<IntSlot::Error>(failed.peek()), nullptr);
    EXPECT_EQ(std::get<IntSlot::Error>(*failed.peek()).error, "boom");
    EXPECT_EQ(failed.settled_at()->secs, 5u);

    IntSlot unanswered;
    EXPECT_TRUE(unanswered.settle_unanswered());
    EXPECT_TRUE(unanswered.is_set());
    EXPECT_TRUE(std::holds_alternative<IntSlot::Unanswered>(*unanswered.peek()));
    // Only the unanswered mark has no settlement time; values and errors carry one.
    EXPECT_FALSE(unanswered.settled_at());

    // Settling without a time stamps the present wall-clock time.
    IntSlot stamped;
    const HostTime before = host_now();
    stamped.settle_value(1);
    // Only the seconds are compared, since the nanoseconds can be smaller even when the time is
    // later.
    EXPECT_GE(stamped.settled_at()->secs, before.secs);
}

TEST(Slot, WaitOnEmptySlotEndsAtAPassedDeadline) {
    IntSlot slot;
    // An empty slot with a deadline already past returns nullptr without blocking.
    EXPECT_EQ(slot.wait_until(Clock::now()), nullptr);
    EXPECT_EQ(slot.wait_until(deadline_after(Duration{0, 1000000})), nullptr);
    // A settled slot answers whatever the deadline.
    slot.settle_value(3);
    // A settled slot returns its outcome even when the deadline lies a second in the past.
    ASSERT_NE(slot.wait_until(Clock::now() - std::chrono::seconds(1)), nullptr);
}

TEST(Slot, WaitersBlockedBeforeSettlementAreAllWoken) {
    IntSlot slot;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int k = 0; k < 4; ++k) {
        // One waiter without limit, the others with a far deadline: all must see the value.
        const Deadline deadline = k == 0 ? Deadline{} : deadline_after(Duration{60, 0});
        waiters.emplace_back([&slot, &woken, deadline] {
            const IntSlot::Outcome* o = slot.wait_until(deadline);
            // Each waiter counts itself only if it saw the value 42; a far-deadline waiter that
            // timed out would instead return nullptr after 60 seconds.
            if (o && std::get<IntSlot::Value>(*o).value == 42) ++woken;
        });
    }
    slot.settle_value(42);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(Slot, ConcurrentSettlersHaveExactlyOneWinner) {
    IntSlot slot;
    std::atomic<int> winners{0};
    std::vector<std::thread> settlers;
    for (int k = 0; k < 8; ++k) {
        settlers.emplace_back([&slot, &winners, k] {
            // Odd k settle values and even k settle errors, so both kinds compete for the single
            // win.
            if (k % 2 ? slot.settle_value(k) : slot.settle_error(std::to_string(k))) ++winners;
        });
    }
    for (std::thread& t : settlers) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(slot.is_set());
}

TEST(Slot, LosingSettlerReturnsOnlyOnceTheWinnersOutcomeIsReadable) {
    // Two settlers at once, many times over: the one that lost must find the slot settled when it returns.
    for (int round = 0; round < 2000; ++round) {
        IntSlot slot;
        std::atomic<bool> go{false};
        std::atomic<int> seen_unsettled{0};
        auto settler = [&](int v) {
            // Both threads spin on go so that their settle calls overlap as closely as possible.
            while (!go.load()) {
            }
            // A settler that lost gets false; if peek then still shows nothing, it returned before
            // the winner's outcome could be read.
            if (!slot.settle_value(v) && slot.peek() == nullptr) ++seen_unsettled;
        };
        std::thread a(settler, 1);
        std::thread b(settler, 2);
        go.store(true);
        a.join();
        b.join();
        ASSERT_EQ(seen_unsettled.load(), 0) << "round " << round;
    }
}

struct RaceCase {
    const char* name;
    bool deadline;
    bool interrupt_scope;
};

TEST(Slot, WaitRacingASettleNeverMissesItsWakeUp) {
    // The settle lands anywhere around the waiter's announcement and sleep: before it looks, between its
    // look and its sleep, or while it sleeps. A lost wake-up shows as a wait that runs into its deadline
    // (or never ends without one).
    const RaceCase cases[] = {
        {"no deadline", false, false},
        {"far deadline", true, false},
        {"interrupt scope, no deadline", false, true},
        {"interrupt scope, far deadline", true, true},
    };
    for (const RaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3000; ++round) {
            IntSlot slot;
            std::atomic<bool> go{false};
            std::thread settler([&] {
                while (!go.load()) {
                }
                // The settle is delayed by round % 50 fence iterations, so round 123 spins 23
                // times, moving the settle to different points of the waiter's path.
                for (int spin = 0; spin < round % 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                slot.settle_value(round);
            });
            std::optional<InterruptScope> scope;
            // The waiter runs inside an InterruptScope whose callback always returns false.
            if (c.interrupt_scope) scope.emplace([] { return false; });
            const Deadline deadline = c.deadline ? deadline_after(Duration{30, 0}) : Deadline{};
            // go is set only after the scope and deadline exist, so their setup does not shift the
            // race.
            go.store(true);
            const IntSlot::Outcome* o = slot.wait_until(deadline);
            settler.join();
            // The value must equal round, so each round checks that the waiter got the value its
            // own settler stored.
            ASSERT_NE(o, nullptr) << "round " << round;
            ASSERT_EQ(std::get<IntSlot::Value>(*o).value, round);
        }
    }
}

TEST(Slot, TimedWaitEndsAtItsDeadlineAndALaterSettleStillWakesTheNext) {
    IntSlot slot;
    const auto before = Clock::now();
    // The wait on the empty slot must return nullptr and not before the 30 ms deadline.
    EXPECT_EQ(slot.wait_until(before + std::chrono::milliseconds(30)), nullptr);
    EXPECT_GE(Clock::now(), before + std::chrono::milliseconds(30));
    // The first waiter left its mark behind; a second one must still be woken by the settle.
    std::thread settler([&] {
        // The 20 ms sleep lets the unlimited wait below usually block before the settle arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slot.settle_value(9);
    });
    // The wait has no deadline, so a missed wake-up would hang the test here.
    const IntSlot::Outcome* o = slot.wait_until(std::nullopt);
    settler.join();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::get<IntSlot::Value>(*o).value, 9);
}

}  // namespace
}  // namespace kelvane
