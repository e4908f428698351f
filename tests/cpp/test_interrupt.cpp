// Tests of interruptible waits: a check installed on the waiting thread ends every kind of wait early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.hpp"
#include "common/interrupt.hpp"
#include "common/slot.hpp"
#include "stmo/inbox.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using IntSlot = Slot<int, std::string>;

// The check says "interrupted" from its `fire_on`-th call on; it counts its calls.
std::atomic<int> g_calls{0};
std::atomic<int> g_fire_on{0};
bool counting_check() {
    return ++g_calls >= g_fire_on.load();
}

struct Armed {
    explicit Armed(int fire_on) {
        g_calls = 0;
        g_fire_on = fire_on;
    }
};

// Far enough to tell "ended by the check" from "ended by its own limit".
constexpr auto kLong = 30s;

struct WaitCase {
    const char* name;
    // Runs one wait that nothing ever ends but its limit (kLong or none); true when it came back empty.
    std::function<bool()> wait;
};

std::vector<WaitCase> wait_cases() {
    auto slot = std::make_shared<IntSlot>();
    auto channel = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(make_channel<int>());
    auto queue = std::make_shared<DropOldestQueue<int>>(4);
    auto empty_queue = std::make_shared<DropOldestQueue<int>>(0);
    return {
        {"slot with deadline", [slot] { return slot->wait_until(Clock::now() + kLong) == nullptr; }},
        {"slot without deadline", [slot] { return slot->wait_until(std::nullopt) == nullptr; }},
        {"channel", [channel] { return !channel->second.recv_timeout(kLong).has_value(); }},
        {"channel without limit",
         [channel] { return !channel->second.recv_timeout(std::chrono::hours::max()).has_value(); }},
        {"queue", [queue] { return !queue->pop_timeout(kLong).has_value(); }},
        {"queue without limit", [queue] { return !queue->pop_timeout(std::nullopt).has_value(); }},
        {"queue of capacity 0", [empty_queue] { return !empty_queue->pop_timeout(kLong).has_value(); }},
        {"sleep", [] { return !sleep_unless_interrupted(kLong); }},
    };
}

TEST(InterruptibleWait, TheCheckEndsEveryKindOfWaitAndRunsBetweenSlices) {
    for (const WaitCase& c : wait_cases()) {
        SCOPED_TRACE(c.name);
        Armed armed(3);
        InterruptScope scope(&counting_check);
        const auto begin = Clock::now();
        EXPECT_TRUE(c.wait());
        // Three slices of at most 50 ms each: far below the wait's own limit.
        EXPECT_LT(Clock::now() - begin, 5s);
        EXPECT_EQ(g_calls.load(), 3);
        EXPECT_TRUE(scope.interrupted());
    }
}

TEST(InterruptibleWait, AnInterruptedScopeEndsLaterWaitsAtOnceWithoutRunningTheCheck) {
    for (const WaitCase& c : wait_cases()) {
        SCOPED_TRACE(c.name);
        Armed armed(1);
        InterruptScope scope(&counting_check);
        EXPECT_TRUE(c.wait());
        const int calls = g_calls.load();
        const auto begin = Clock::now();
        EXPECT_TRUE(c.wait());
        EXPECT_LT(Clock::now() - begin, 5s);
        EXPECT_EQ(g_calls.load(), calls);
        EXPECT_TRUE(InterruptScope::pending());
    }
    EXPECT_FALSE(InterruptScope::installed());
}

TEST(InterruptibleWait, ANestedScopeHandsItsInterruptionOutward) {
    Armed armed(1);
    InterruptScope outer(&counting_check);
    {
        InterruptScope inner(&counting_check);
        EXPECT_TRUE(InterruptScope::poll());
    }
    EXPECT_TRUE(outer.interrupted());
    EXPECT_TRUE(InterruptScope::pending());
}

// A check that runs caller code (a signal handler) which waits on its own, under its own scope, and is
// interrupted there: whether the outer wait ends is the check's answer alone.
bool g_handler_saw_a_scope = false;
bool g_handler_raises = false;
bool always_interrupted() { return true; }
bool handler_that_waits() {
    g_handler_saw_a_scope = InterruptScope::installed();
    {
        InterruptScope handlers_own(&always_interrupted);
        EXPECT_TRUE(sleep_unless_interrupted(kLong) == false);
    }
    // Code the handler calls that waits without a scope of its own waits as it would at top level.
    g_handler_saw_a_scope = g_handler_saw_a_scope || InterruptScope::installed();
    return g_handler_raises;
}

TEST(InterruptibleWait, AWaitInsideTheCheckDoesNotDecideForTheOuterScope) {
    for (const bool raises : {false, true}) {
        SCOPED_TRACE(raises ? "the handler raises" : "the handler returns");
        g_handler_raises = raises;
        InterruptScope outer(&handler_that_waits);
        EXPECT_EQ(InterruptScope::poll(), raises);
        EXPECT_EQ(outer.interrupted(), raises);
        EXPECT_FALSE(g_handler_saw_a_scope);
    }
}

// A handler run by a wait of the caller's own (a wait for a turn on an object) rather than by poll().
TEST(InterruptibleWait, CodeRunOutsideTheScopeNeitherSeesNorMarksIt) {
    g_handler_raises = false;
    Armed armed(1);
    InterruptScope outer(&counting_check);
    EXPECT_FALSE(InterruptScope::outside(&handler_that_waits));
    EXPECT_FALSE(g_handler_saw_a_scope);
    EXPECT_FALSE(outer.interrupted());
    // The scope is back for the waits after: the check still runs and decides.
    EXPECT_TRUE(InterruptScope::poll());
    EXPECT_EQ(g_calls.load(), 1);
}

TEST(InterruptibleWait, ValuesThatComeStillEndTheWaitAsBefore) {
    Armed armed(1000000);  // never interrupts
    InterruptScope scope(&counting_check);
    auto slot = std::make_shared<IntSlot>();
    auto [tx, rx] = make_channel<int>();
    auto queue = std::make_shared<DropOldestQueue<int>>(0);
    std::thread producer([&, slot, queue] {
        std::this_thread::sleep_for(120ms);
        slot->settle_value(5);
        tx.send(6);
        // A capacity-0 queue hands a value only to a consumer that waits: the consumer keeps counting as
        // waiting while it runs the check between slices.
        while (queue->push(7)) std::this_thread::sleep_for(1ms);
    });
    const auto* got = slot->wait_until(Clock::now() + kLong);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::get<IntSlot::Value>(*got).value, 5);
    EXPECT_EQ(rx.recv_timeout(kLong).value_or(0), 6);
    EXPECT_EQ(queue->pop_timeout(kLong).value_or(0), 7);
    producer.join();
    EXPECT_FALSE(scope.interrupted());
    EXPECT_GE(g_calls.load(), 1);  // the slot wait outlasted a slice and ran the check
}

// The check that runs the interpreter's handlers may let a value in just as it says "interrupted". The caller
// then drops whatever the wait returns, so the wait must take nothing and leave the value for the next one.
std::function<void()> g_arrive;
bool arriving_check() {
    g_arrive();
    return true;
}

TEST(InterruptibleWait, AValueThatArrivesAsTheWaitIsInterruptedStaysQueued) {
    struct Case {
        const char* name;
        std::function<void()> arrive;
        std::function<bool()> wait;  // true when it came back empty
        std::function<bool()> left;  // true when the value is still there for the next wait
    };
    auto channel = std::make_shared<std::pair<Sender<int>, Receiver<int>>>(make_channel<int>());
    auto queue = std::make_shared<DropOldestQueue<int>>(4);
    auto inbox = std::make_shared<std::pair<stmo::PacketSender, stmo::PacketReceiver>>(stmo::make_packet_channel());
    const Case cases[] = {
        {"channel", [channel] { channel->first.send(6); },
         [channel] { return !channel->second.recv_timeout(kLong).has_value(); },
         [channel] { return channel->second.try_recv().has_value(); }},
        {"queue", [queue] { queue->push(7); }, [queue] { return !queue->pop_timeout(kLong).has_value(); },
         [queue] { return queue->try_pop().has_value(); }},
        {"stream motion inbox", [inbox] { inbox->first.send(stmo::VersionNumberResponsePacket{3}); },
         [inbox] { return !inbox->second.recv_timeout(kLong).has_value(); },
         [inbox] { return inbox->second.try_recv().has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_arrive = c.arrive;
        {
            InterruptScope scope(&arriving_check);
            EXPECT_TRUE(c.wait());
            EXPECT_TRUE(scope.interrupted());
        }
        EXPECT_TRUE(c.left());
    }
    g_arrive = nullptr;
}

TEST(InterruptibleWait, WithoutAScopeTheLimitAloneEndsTheWait) {
    Armed armed(1);
    IntSlot slot;
    const auto begin = Clock::now();
    EXPECT_EQ(slot.wait_until(Clock::now() + 120ms), nullptr);
    EXPECT_GE(Clock::now() - begin, 120ms);
    EXPECT_TRUE(sleep_unless_interrupted(1ms));
    EXPECT_FALSE(InterruptScope::poll());
    EXPECT_EQ(g_calls.load(), 0);
}

}  // namespace
}  // namespace kelvane
