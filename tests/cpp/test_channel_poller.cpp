// Tests of the inter-thread queues and the readiness poller.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/poller.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::make_channel;
using kelvane::Poller;
using kelvane::RecvTimeoutError;
using kelvane::TryRecvError;

// Checks three things: send_front puts 0 ahead of the 1 and 2 already queued, a copied sender
// keeps the channel open, and disconnection shows only once the queue is empty.
TEST(Channel, FifoThenDisconnectedOnceSendersAreGone) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    EXPECT_TRUE(tx.send_front(0));
    {
        auto copy = tx;
        EXPECT_TRUE(copy.send(3));
    }
    {
        // The move leaves tx empty, and the block's end destroys the last sender.
        auto gone = std::move(tx);
    }
    // What was sent before the last sender left is still delivered, in order.
    for (int want : {0, 1, 2, 3}) EXPECT_EQ(rx.try_recv().value(), want);
    // Only now, with nothing left to take, does the receiver report Disconnected rather than
    // Empty.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvTimeoutError::Disconnected);
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_TRUE(rx.is_disconnected());
}

TEST(Channel, DroppingTheReceiverClosesAndFreesWhatIsQueued) {
    auto value = std::make_shared<int>(7);
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    EXPECT_TRUE(tx.send(value));
    // One reference is held here and one by the queued copy.
    EXPECT_EQ(value.use_count(), 2);
    {
        auto gone = std::move(rx);
    }
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_FALSE(tx.is_receiver_alive());
    EXPECT_FALSE(tx.send(value));
    EXPECT_FALSE(tx.send_front(value));
    // The refused sends keep no reference to the value.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, CloseAndTakeLosesNothingSentMeanwhile) {
    // Senders race the close: every value must either come back from close_and_take or be refused.
    auto [tx, rx] = make_channel<int>();
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns its own copy of the sender, so senders are still alive when the
        // receiver closes.
        senders.emplace_back([&accepted, &go, tx = tx]() mutable {
            // Spins until `go` is set, so the four threads start sending together.
            while (!go.load()) {
            }
            for (int i = 0; i < 20000; ++i) {
                // A send is refused only after close_and_take; the thread stops at the first
                // refusal.
                if (!tx.send(i)) return;
                ++accepted;
            }
        });
    }
    go = true;
    size_t taken = 0;
    // Taking 100 values first makes the close land while the senders are still sending.
    while (taken < 100) {
        if (rx.try_recv()) ++taken;
    }
    const size_t left = rx.close_and_take().size();
    senders.clear();  // joins
    // Every accepted value was either taken before the close or handed back by it, so none was
    // lost or dropped silently.
    EXPECT_EQ(taken + left, static_cast<size_t>(accepted.load()));
    EXPECT_FALSE(tx.is_receiver_alive());
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, RecvTimeoutCases) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.recv_timeout(20ms).error(), RecvTimeoutError::Timeout);
    EXPECT_EQ(rx.recv_timeout(0s).error(), RecvTimeoutError::Timeout);
    EXPECT_EQ(rx.recv_timeout(-5s).error(), RecvTimeoutError::Timeout);
    EXPECT_TRUE(tx.send(4));
    // A zero timeout still returns a value that is already queued.
    EXPECT_EQ(rx.recv_timeout(0s).value(), 4);
    // A time-out past the clock's range waits without a limit instead of overflowing.
    std::jthread later([&tx] {
        std::this_thread::sleep_for(20ms);
        tx.send(5);
    });
    // Adding hours::max() to the current time would overflow; the wait must instead last until the
    // 5 sent after 20 ms arrives.
    EXPECT_EQ(rx.recv_timeout(std::chrono::hours::max()).value(), 5);
    later.join();
    EXPECT_TRUE(tx.send(6));
    // A double of 1e300 seconds is likewise out of range and waits without a limit, while a NaN
    // timeout counts as a timeout at once.
    EXPECT_EQ(rx.recv_timeout(std::chrono::duration<double>(1e300)).value(), 6);
    EXPECT_EQ(rx.recv_timeout(std::chrono::duration<double>(std::nan(""))).error(),
              RecvTimeoutError::Timeout);
}

TEST(Channel, BlockingRecvWakesOnLastSenderLeaving) {
    auto [tx, rx] = make_channel<int>();
    // The sender is moved into the thread and destroyed after 20 ms, which must wake the recv that
    // is blocked meanwhile.
    std::jthread leaver([t = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(t);
    });
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([p, t = tx]() mutable {
                // Each producer sends (p, i) pairs with i rising from 0, so each producer's order
                // can be checked separately.
                for (int i = 0; i < kEach; ++i) t.send({p, i});
            });
        }
        // The test's own sender goes first; the vector's end then joins the producers, whose
        // senders die with them, and that ends the recv loop below.
        auto gone = std::move(tx);
    }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = rx.recv()) {
        // next[p] is the index producer p must deliver next, whatever way the producers
        // interleave.
        EXPECT_EQ(v->second, next[v->first]++);
        ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
}

// push returns true when the push cost a value; at capacity 3, pushing 4 and 5 drops 1 and 2.
TEST(DropOldestQueue, KeepsTheNewestWhenFull) {
    kelvane::DropOldestQueue<int> q(3);
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(q.push(i));
    EXPECT_TRUE(q.push(4));
    EXPECT_TRUE(q.push(5));
    EXPECT_EQ(q.size(), 3u);
    for (int want : {3, 4, 5}) EXPECT_EQ(q.try_pop(), want);
    EXPECT_EQ(q.try_pop(), std::nullopt);
    EXPECT_EQ(q.pop_timeout(10ms), std::nullopt);
}

TEST(DropOldestQueue, CapacityZeroHandsOverOnlyToAWaiter) {
    kelvane::DropOldestQueue<int> q(0);
    EXPECT_TRUE(q.push(1));
    EXPECT_EQ(q.try_pop(), std::nullopt);
    std::optional<int> got;
    std::jthread waiter([&] { got = q.pop_timeout(20s); });
    // Retry until the waiter is blocked and takes the value.
    while (q.push(2)) std::this_thread::sleep_for(1ms);
    waiter.join();
    EXPECT_EQ(got, 2);
}

TEST(DropOldestQueue, CloseReleasesWaitersButKeepsWhatIsQueued) {
    kelvane::DropOldestQueue<int> q(4);
    EXPECT_FALSE(q.push(1));
    q.close();
    EXPECT_TRUE(q.is_closed());
    // A closed queue keeps nothing new, and push reports it as lost.
    EXPECT_TRUE(q.push(2));  // nobody feeds a closed queue
    EXPECT_EQ(q.pop_timeout(std::nullopt), 1);
    EXPECT_EQ(q.pop_timeout(std::nullopt), std::nullopt);  // empty and closed: at once

    kelvane::DropOldestQueue<int> open(1);
    // got starts at 0 so that a nullopt afterwards proves the waiter's pop returned it.
    std::optional<int> got = 0;
    std::jthread waiter([&] { got = open.pop_timeout(std::nullopt); });
    std::this_thread::sleep_for(20ms);
    open.close();
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
}

// A non-blocking stream pair; the destructor closes only descriptors still at 0 or above, so a
// test that closes one itself sets it to -1.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

TEST(PollerTest, ReportsReadableWritableAndHangup) {
    auto poller = Poller::create();
    ASSERT_TRUE(poller.has_value());
    SocketPair sp;
    ASSERT_TRUE(poller->add(sp.fds[0], 7, kelvane::Interest::Read).has_value());
    auto none = poller->wait(0ms);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    ASSERT_EQ(write(sp.fds[1], "x", 1), 1);
    auto ready = poller->wait(5s);
    ASSERT_TRUE(ready.has_value());
    ASSERT_EQ(ready->size(), 1u);
    EXPECT_EQ((*ready)[0].token, 7u);
    EXPECT_TRUE((*ready)[0].readable);
    EXPECT_FALSE((*ready)[0].hangup);
    // Edge-triggered: unread data is not reported again until something new arrives.
    EXPECT_TRUE(poller->wait(0ms)->empty());

    ASSERT_TRUE(
        poller->modify(sp.fds[0], 8, kelvane::Interest::ReadWrite, kelvane::Trigger::Level).has_value());
    // Level-triggered: two waits in a row both report the same unread byte, with writability too.
    for (int round = 0; round < 2; ++round) {
        auto level = poller->wait(0ms);
        ASSERT_EQ(level->size(), 1u);
        EXPECT_EQ((*level)[0].token, 8u);
        EXPECT_TRUE((*level)[0].readable);
        EXPECT_TRUE((*level)[0].writable);
    }

    close(sp.fds[1]);
    sp.fds[1] = -1;
    auto hung = poller->wait(5s);
    ASSERT_EQ(hung->size(), 1u);
    // Closing the peer shows as a hangup on the remaining end.
    EXPECT_TRUE((*hung)[0].hangup);

    ASSERT_TRUE(poller->remove(sp.fds[0]).has_value());
    EXPECT_TRUE(poller->wait(0ms)->empty());
    // Removing a descriptor that is no longer registered is an error.
    EXPECT_FALSE(poller->remove(sp.fds[0]).has_value());
}

TEST(PollerTest, RefusesTheWakerTokenAndBadDescriptors) {
    auto poller = Poller::create();
    ASSERT_TRUE(poller.has_value());
    SocketPair sp;
    EXPECT_FALSE(poller->add(sp.fds[0], Poller::kWakerToken, kelvane::Interest::Read).has_value());
    const auto bad = poller->add(-1, 1, kelvane::Interest::Read);
    ASSERT_FALSE(bad.has_value());
    // The error display gives the OS text followed by the errno.
    EXPECT_EQ(bad.error().display(), "Bad file descriptor (os error 9)");
}

TEST(PollerTest, WakerFiresManyTimesAndDrainsOnce) {
    auto poller = Poller::create();
    ASSERT_TRUE(poller.has_value());
    // Five fires before any wait still give a single ready event, and the next wait finds nothing.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(poller->waker()->fire().has_value());
    auto ready = poller->wait(5s);
    ASSERT_EQ(ready->size(), 1u);
    EXPECT_EQ((*ready)[0].token, Poller::kWakerToken);
    EXPECT_TRUE(poller->wait(0ms)->empty());
    // A waker outlives the poller that made it, and firing it then is still safe.
    auto waker = poller->waker();
    {
        // The block's end destroys the poller; the waker's shared ownership keeps it usable.
        auto gone = std::move(*poller);
    }
    EXPECT_TRUE(waker->fire().has_value());
}

// A fire while the waker is still signalled writes nothing; draining lets the next fire write again.
TEST(PollerTest, AFireWhileSignalledWritesNothing) {
    auto poller = Poller::create();
    ASSERT_TRUE(poller.has_value());
    const auto& waker = poller->waker();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(waker->fire().has_value());
    uint64_t count = 0;
    // Reading the waker's descriptor yields the count 1 after three fires: only the first fire
    // wrote.
    ASSERT_EQ(::read(waker->fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(count, 1u);
    // drain clears the signalled state, so the next fire writes and wakes a wait.
    waker->drain();
    ASSERT_TRUE(waker->fire().has_value());
    auto ready = poller->wait(5s);
    ASSERT_EQ(ready->size(), 1u);
    // While the thread says it is awake, fires write nothing either, until it is about to sleep.
    waker->mark_awake();
    ASSERT_TRUE(waker->fire().has_value());
    EXPECT_TRUE(poller->wait(0ms)->empty());
    waker->before_sleep();
    ASSERT_TRUE(waker->fire().has_value());
    EXPECT_EQ(poller->wait(5s)->size(), 1u);
}

// Producers queue and fire while the consumer drains, works and sleeps: no message is left waiting for a
// wake-up that a skipped fire never gave. Each sleep is bounded; a lost wake-up shows as a sleep that ends
// by its time limit with messages queued.
TEST(PollerTest, SkippedFiresLoseNoWakeUp) {
    for (const bool marks_awake : {false, true}) {
        SCOPED_TRACE(marks_awake ? "awake marking" : "drain only");
        auto poller = Poller::create();
        ASSERT_TRUE(poller.has_value());
        auto [tx, rx] = make_channel<int>();
        constexpr int kProducers = 3, kEach = 20000;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            // Each producer pairs every send with a fire, many of which a signalled or awake waker
            // skips.
            producers.emplace_back([&, tx = tx] () mutable {
                for (int k = 0; k < kEach; ++k) {
                    tx.send(k);
                    (void)poller->waker()->fire();
                }
            });
        }
        std::deque<int> got;
        std::size_t received = 0;
        int late = 0;
        while (received < std::size_t{kProducers} * kEach) {
            auto timeout = std::chrono::milliseconds(2000);
            if (marks_awake) {
                // before_sleep comes before the pending check, so a message whose fire was skipped
                // is seen here and the wait does not block.
                poller->waker()->before_sleep();
                if (rx.has_pending()) timeout = 0ms;
            }
            auto ready = poller->wait(timeout);
            ASSERT_TRUE(ready.has_value());
            if (marks_awake) poller->waker()->mark_awake();
            // A wait that ran out its 2 s with messages still queued is a lost wake-up.
            if (ready->empty() && timeout.count() > 0 && rx.has_pending()) ++late;
            got.clear();
            rx.try_recv_all(got);
            received += got.size();
        }
        for (auto& t : producers) t.join();
        EXPECT_EQ(late, 0);
    }
}

// Does nothing; installing it only makes SIGUSR1 interrupt the wait instead of ending the process.
void on_usr1(int) {}

TEST(PollerTest, SignalsDoNotEndTheWait) {
    struct sigaction sa{};
    struct sigaction old{};
    sa.sa_handler = on_usr1;  // no SA_RESTART: epoll_wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // Both the limited and the unlimited wait resume after a signal.
    for (const std::optional<std::chrono::nanoseconds> limit : {std::optional<std::chrono::nanoseconds>(20s),
                                                                std::optional<std::chrono::nanoseconds>()}) {
        SCOPED_TRACE(limit ? "limited wait" : "unlimited wait");
        auto poller = Poller::create();
        ASSERT_TRUE(poller.has_value());
        std::atomic<bool> started{false};
        std::optional<uint64_t> woke_with;
        bool failed = false;
        // Records a failed wait, or else the token of the first ready event.
        std::thread waiter([&] {
            started = true;
            auto ready = poller->wait(limit);
            if (!ready) {
                failed = true;
            } else if (!ready->empty()) {
                woke_with = (*ready)[0].token;
            }
        });
        while (!started) std::this_thread::yield();
        // Five signals at 5 ms intervals arrive during the wait, each interrupting it, and none
        // may end it.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(5ms);
            pthread_kill(waiter.native_handle(), SIGUSR1);
        }
        // Only this fire should end the wait, so the waker token, not an empty list, proves the
        // signals were ridden out.
        poller->waker()->fire();
        waiter.join();
        EXPECT_FALSE(failed);
        EXPECT_EQ(woke_with, Poller::kWakerToken);
    }
    // Puts back the handler that was in place before the test.
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
