// Tests of RMI response handles: settling rules, reads, waits and handle queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "rmi/handle_state.hpp"

namespace kelvane::rmi {
namespace {

// Stands in for the reply envelope: a packet name, an error number and some content.
struct FakeReply {
    // name and id are what the handle's settling rules read, through packet_name() and error_id();
    // content only lets a test tell one settlement from another.
    std::string name;
    uint32_t id = 0;
    int content = 0;
    // Returns a view into name, so the view is valid only while this reply lives.
    std::string_view packet_name() const { return name; }
    uint32_t error_id() const { return id; }
    // Defaulted equality compares all three members, so a read can be checked to give back exactly
    // the reply that was settled.
    friend bool operator==(const FakeReply&, const FakeReply&) = default;
};

using Handle = RmiHandleGeneric<FakeReply>;
using Queue = RmiQueueGeneric<FakeReply>;

// A bound for waits that should end at once, so a fault fails the test instead of hanging it.
Deadline safety_deadline() {
    // A deadline taken from the current clock plus a fixed span, long enough that only a stuck
    // wait would reach it.
    return deadline_after(Duration{30, 0});
}

// One row of the verdict table: the reply's packet name, its error id, the packet name the caller
// expected, and the verdict classify_reply must return.
struct VerdictCase {
    const char* name;
    uint32_t id;
    const char* expected;
    ReplyVerdict verdict;
};

// The rows follow the order in which the rules take effect. A terminate or system-fault name wins
// whatever the id or expected name. Next, a nonzero id gives ControllerError even when the name
// does not match, as FRC_Pause with 12345 shows. An FRC_ReadError reply is handled apart: with one
// id and a matching expected name it is accepted, and with id 7 and another name it is Mismatched,
// not a controller error. Last, the names must match exactly, so FRC_AbortX does not match
// FRC_Abort.
TEST(ClassifyReply, FirstMatchingRuleDecides) {
    const VerdictCase cases[] = {
        {"FRC_Terminate", 0, "FRC_Abort", ReplyVerdict::SystemFault},
        {"FRC_SystemFault", 2556930, "FRC_Abort", ReplyVerdict::SystemFault},
        {"FRC_Abort", 2556930, "FRC_Abort", ReplyVerdict::ControllerError},
        {"FRC_Pause", 12345, "FRC_Abort", ReplyVerdict::ControllerError},  // error before name check
        {"FRC_ReadError", 2556930, "FRC_ReadError", ReplyVerdict::Accepted},
        {"FRC_ReadError", 7, "FRC_Abort", ReplyVerdict::Mismatched},
        {"FRC_Pause", 0, "FRC_Abort", ReplyVerdict::Mismatched},
        {"FRC_Abort", 0, "FRC_AbortX", ReplyVerdict::Mismatched},
        {"FRC_Abort", 0, "FRC_Abort", ReplyVerdict::Accepted},
    };
    for (const VerdictCase& c : cases) {
        // Tags any failing expectation with the row's inputs; without it a failure inside the loop
        // would not say which row it came from.
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.id) + " " + c.expected);
        EXPECT_EQ(classify_reply(c.name, c.id, c.expected), c.verdict);
    }
}

// One settling case: the reply given to the handle, the error text every read must give (none
// means the read returns the reply unchanged), and whether a timestamp is kept.
struct SettleCase {
    FakeReply reply;
    std::optional<std::string> error_text;  // none: the reply itself
    bool stamped;
};

TEST(RmiHandle, SetGenericSettlesByTheReplyRules) {
    // The handle expects FRC_LinearMotion. Terminate and system-fault names become a system-fault
    // error. A nonzero id becomes an error whose text describes that id, and the unknown id 12345
    // reads as unrecognized with (0). A mismatched FRC_Abort still settles the handle (set_generic
    // returns true and is_set is true), but it reads as not fulfilled and keeps no timestamp.
    const SettleCase cases[] = {
        {{"FRC_LinearMotion", 0, 9}, std::nullopt, true},
        {{"FRC_Terminate", 0, 0}, "Rmi system fault or terminate received", true},
        {{"FRC_SystemFault", 0, 0}, "Rmi system fault or terminate received", true},
        {{"FRC_LinearMotion", 2556930, 0}, "Fanuc returned error#: Invalid UTool Number. (2556930)", true},
        {{"FRC_LinearMotion", 12345, 0}, "Fanuc returned error#: Unrecognized FANUC Error ID (0)", true},
        {{"FRC_Abort", 0, 0}, "Response has not been fulfilled yet", false},
    };
    // A fixed host time, so the stamp the handle stores can be compared exactly rather than
    // against the clock.
    const HostTime at{1700000000, 123456789};
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(c.reply.name + " " + std::to_string(c.reply.id));
        Handle h("FRC_LinearMotion");
        EXPECT_TRUE(h.set_generic(c.reply, at));
        EXPECT_TRUE(h.is_set());
        EXPECT_EQ(h.timestamp().has_value(), c.stamped);
        if (c.stamped) {
            EXPECT_EQ(h.timestamp()->nanos, at.nanos);
        }
        // get, an unlimited wait and a zero-second wait must all give the same settled result, so
        // a settled handle answers at once even when the timeout is zero.
        for (auto r : {h.get(), h.wait(), h.wait_timeout_secs(0.0)}) {
            if (c.error_text) {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text(), *c.error_text);
            } else {
                ASSERT_TRUE(r);
                EXPECT_EQ(*r, c.reply);
            }
        }
    }
}

// An unsettled handle does not block on get: get reports ResponseNotFulfilled. A zero Duration,
// zero seconds and 1e-10 seconds each time out at once, and a millisecond wait ends in the same
// Timeout kind.
TEST(RmiHandle, UnsettledHandleReadsAsNotFulfilledAndTimesOutOnZeroWait) {
    Handle h("FRC_Abort");
    EXPECT_FALSE(h.is_set());
    EXPECT_FALSE(h.timestamp());
    EXPECT_EQ(h.get().error().kind(), RmiErrorKind::ResponseNotFulfilled);
    EXPECT_EQ(h.wait_timeout(Duration{0, 0}).error().text(), "Operation timed out");
    EXPECT_EQ(h.wait_timeout_secs(0.0).error().text(), "Operation timed out");
    EXPECT_EQ(h.wait_timeout_secs(1e-10).error().text(), "Operation timed out");
    EXPECT_EQ(h.wait_timeout_secs(0.001).error().kind(), RmiErrorKind::Timeout);
}

TEST(RmiHandle, FirstSettlementIsFinalAndReadsGiveEqualCopies) {
    Handle h("FRC_Abort");
    // Copying a Handle shares its state rather than its value, so settling h is seen through copy.
    // A handle built separately with the same name shares nothing.
    const Handle copy = h;
    EXPECT_TRUE(copy.shares_state_with(h));
    EXPECT_FALSE(Handle("FRC_Abort").shares_state_with(h));

    // Only the first settlement counts. Later set_generic calls and settle_error return false and
    // leave content at 1.
    EXPECT_TRUE(h.set_generic({"FRC_Abort", 0, 1}));
    EXPECT_FALSE(h.set_generic({"FRC_Abort", 0, 2}));
    EXPECT_FALSE(h.settle_error(RmiError::disconnected()));
    // Reading does not consume the result: two reads through the copy give equal replies.
    const auto first = copy.get();
    const auto second = copy.get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->content, 1);
    EXPECT_EQ(*first, *second);
}

TEST(RmiHandle, EveryReadOfAnIoFailureGivesTheBareKind) {
    Handle h("FRC_Abort");
    // Settles with an I/O error made from EPIPE; the loop reads twice to show that the stored
    // error's text does not change between reads.
    h.settle_error(RmiError::io(IoError::from_errno(EPIPE)));
    for (int k = 0; k < 2; ++k) EXPECT_EQ(h.get().error().text(), "Failed to send data: broken pipe");
}

TEST(RmiHandle, WaitsWithoutLimitEndWhenAnotherThreadSettles) {
    // A negative, infinite or NaN number of seconds all mean waiting without limit; each one must
    // end only because the other thread settles the handle.
    for (double unlimited : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        SCOPED_TRACE(unlimited);
        Handle h("FRC_Abort");
        // The lambda captures h by value, and since copies share state, settling inside the thread
        // wakes the wait below. join must run before the thread object is destroyed.
        std::thread settler([h] { h.settle_error(RmiError::disconnected()); });
        auto r = h.wait_timeout_secs(unlimited);
        settler.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Fanuc appears to be disconnected");
    }
    Handle h("FRC_Abort");
    std::thread settler([h] { h.set_generic({"FRC_Abort", 0, 5}); });
    // A plain wait() has no limit and returns the reply the other thread set.
    auto r = h.wait();
    settler.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, 5);
}

TEST(RmiQueue, EmptyQueue) {
    // An empty queue is vacuously all set and waits for nothing: wait_all gives an empty vector,
    // and wait_next reports not fulfilled at once instead of waiting until the deadline.
    const Queue q;
    EXPECT_TRUE(q.all_set());
    EXPECT_EQ(q.wait_all_until(safety_deadline()).value(), std::vector<FakeReply>{});
    EXPECT_TRUE(q.responses().empty());
    EXPECT_FALSE(q.first_error());
    EXPECT_EQ(q.wait_next_until(safety_deadline()).error().text(), "Response has not been fulfilled yet");
}

TEST(RmiQueue, WaitAllStopsAtTheFirstErrorAndTimesOutOnTheFirstUnsettled) {
    Handle ok("FRC_Abort"), failed("FRC_Abort"), open("FRC_Abort");
    ok.set_generic({"FRC_Abort", 0, 1});
    failed.settle_error(RmiError::system_fault());
    Queue q;
    // The queue holds copies of the handles, which share state with the locals, so settling a
    // local later changes what the queue reports.
    for (const Handle& h : {ok, failed, open}) q.push(h);
    EXPECT_FALSE(q.all_set());
    // The error is met before the unsettled entry, so nothing is waited for.
    EXPECT_EQ(q.wait_all_until(safety_deadline()).error().kind(), RmiErrorKind::SystemFault);

    // Without the failed entry, the result depends on the open entry alone.
    Queue pending;
    for (const Handle& h : {ok, open}) pending.push(h);
    // After the deadline settled entries still answer; the first unsettled one times out.
    EXPECT_EQ(pending.wait_all_until(Clock::now()).error().kind(), RmiErrorKind::Timeout);
    // Settling through the local handle reaches the queue's copy, so even a deadline that has
    // already passed now succeeds, returning the replies in push order.
    open.set_generic({"FRC_Abort", 0, 2});
    auto all = pending.wait_all_until(Clock::now());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].content, 2);
}

// first_error walks the entries in order and stops at the first entry that is open or mismatched,
// so an error placed after such an entry is never reported.
TEST(RmiQueue, FirstErrorLooksNoFurtherThanTheFirstOpenOrMismatchedEntry) {
    Handle ok("FRC_Abort"), failed("FRC_Abort"), open("FRC_Abort"), mismatched("FRC_Abort");
    ok.set_generic({"FRC_Abort", 0, 1});
    failed.settle_error(RmiError::system_fault());
    mismatched.set_generic({"FRC_Pause", 0, 0});

    Queue open_first;
    for (const Handle& h : {open, failed}) open_first.push(h);
    EXPECT_FALSE(open_first.first_error());

    Queue mismatched_first;
    for (const Handle& h : {mismatched, failed}) mismatched_first.push(h);
    EXPECT_FALSE(mismatched_first.first_error());

    Queue error_after_ok;
    for (const Handle& h : {ok, failed, open}) error_after_ok.push(h);
    ASSERT_TRUE(error_after_ok.first_error());
    EXPECT_EQ(error_after_ok.first_error()->kind(), RmiErrorKind::SystemFault);

    // responses() keeps only the replies, skipping errors, mismatches and open entries.
    Queue mixed;
    // Only the accepted reply from ok is kept, so the list has one element with content 1.
    for (const Handle& h : {failed, ok, mismatched, open}) mixed.push(h);
    ASSERT_EQ(mixed.responses().size(), 1u);
    EXPECT_EQ(mixed.responses()[0].content, 1);
}

TEST(RmiQueue, WaitNextTakesTheFirstUnsettledEntry) {
    // a and c settle with replies, while b and d stay open for the waits below.
    Handle a("FRC_Abort"), b("FRC_Abort"), c("FRC_Abort"), d("FRC_Abort");
    a.set_generic({"FRC_Abort", 0, 1});
    c.set_generic({"FRC_Abort", 0, 3});
    Queue q;
    for (const Handle& h : {a, b, c, d}) q.push(h);
    // b is the first open entry: a passed deadline times out on it instead of answering with a or c.
    EXPECT_EQ(q.wait_next_until(Clock::now()).error().kind(), RmiErrorKind::Timeout);
    // b now carries an error, but wait_next passes over settled entries whatever their outcome.
    b.settle_error(RmiError::disconnected());
    // Now d is next, and it is waited on, not b's error reported.
    EXPECT_EQ(q.wait_next_until(Clock::now()).error().kind(), RmiErrorKind::Timeout);
    d.set_generic({"FRC_Abort", 0, 4});
    // All settled now: nothing left to wait for.
    EXPECT_EQ(q.wait_next_until(safety_deadline()).error().kind(), RmiErrorKind::ResponseNotFulfilled);
}

// prune drops every settled entry (here a reply and a mismatch) and keeps the open ones in their
// original order; clear removes them all.
TEST(RmiQueue, PruneKeepsTheUnsettledInOrder) {
    Handle s1("FRC_Abort"), u1("FRC_Abort"), s2("FRC_Abort"), u2("FRC_Abort");
    s1.set_generic({"FRC_Abort", 0, 1});
    s2.set_generic({"FRC_Pause", 0, 0});  // mismatched counts as settled
    Queue q;
    for (const Handle& h : {s1, u1, s2, u2}) q.push(h);
    q.prune();
    ASSERT_EQ(q.entries().size(), 2u);
    EXPECT_TRUE(q.entries()[0].shares_state_with(u1));
    EXPECT_TRUE(q.entries()[1].shares_state_with(u2));
    q.clear();
    EXPECT_TRUE(q.entries().empty());
}

}  // namespace
}  // namespace kelvane::rmi
