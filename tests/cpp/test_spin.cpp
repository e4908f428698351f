// Tests of the learnt spin before sleeping: the budget's rule, and the poll wait that spins.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/poller.hpp"
#include "common/spin.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::Poller;
using kelvane::SpinBudget;
using ns = SpinBudget::ns;

struct BudgetCase {
    std::string name;
    std::vector<ns> waits;  // learnt in order, starting from a fresh budget
    ns budget;              // afterwards
};

TEST(SpinBudget, FollowsTheWaits) {
    const std::vector<BudgetCase> cases = {
        {"a fresh budget does not spin", {}, 0us},
        {"a short wait starts the spin", {5us}, 10us},
        {"waits longer than the spin double it", {50us, 50us, 50us}, 40us},
        {"up to the longest spin", {200us, 200us, 200us, 200us, 200us, 200us, 200us}, 200us},
        {"a wait the spin caught changes nothing", {50us, 50us, 50us, 20us, 30us}, 40us},
        {"a wait of exactly the longest spin still grows it", {200us}, 10us},
        {"a long wait halves it", {50us, 50us, 50us, 50us, 50us, 1ms}, 40us},
        {"long waits bring it down to nothing", {50us, 50us, 50us, 50us, 50us, 1ms, 1ms, 1ms, 1ms, 1ms}, 0us},
        {"an idle thread never starts spinning", {8ms, 8ms, 8ms}, 0us},
        {"a slow peer's waits never start it", {2ms, 1ms, 3ms}, 0us},
        {"it restarts when waits get short again", {50us, 1ms, 60us}, 10us},
    };
    for (const BudgetCase& c : cases) {
        SpinBudget b;
        for (ns w : c.waits) b.learn(w);
        EXPECT_EQ(b.budget(), c.budget) << c.name;
    }
}

// A budget that spins as long as it can: waits of the longest spin taught it.
SpinBudget spinning_budget() {
    SpinBudget b;
    for (int i = 0; i < 8; ++i) b.learn(200us);
    EXPECT_EQ(b.budget(), SpinBudget::kMax);
    return b;
}

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

TEST(WaitSpinning, ReturnsWhatTurnsUpAndLosesNoEdge) {
    auto poller = Poller::create().value();
    SocketPair s;
    ASSERT_TRUE(poller.add(s.fd[0], 7, kelvane::Interest::Read));
    auto nothing_to_do = [] { return false; };
    auto sleep_as_asked = [](ns left) { return left; };
    (void)poller.wait(0ns);  // the socket's first report (writable)

    // Data that came before the wait: the spin's first look reports it, and it is not reported twice.
    SpinBudget spin = spinning_budget();
    ASSERT_EQ(::write(s.fd[1], "x", 1), 1);
    auto events = kelvane::wait_spinning(poller, spin, 8ms, nothing_to_do, sleep_as_asked);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].token, 7u);
    EXPECT_TRUE((*events)[0].readable);
    EXPECT_TRUE(poller.wait(0ns)->empty());
}

TEST(WaitSpinning, WorkEndsTheSpinAndNothingEndsItInSleep) {
    auto poller = Poller::create().value();
    auto sleep_as_asked = [](ns left) { return left; };

    // Work found while spinning: back at once, without events and without sleeping.
    SpinBudget spin = spinning_budget();
    int prepared = 0;
    auto events = kelvane::wait_spinning(
        poller, spin, 10s, [] { return true; },
        [&](ns left) {
            ++prepared;
            return left;
        });
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(spin.budget(), SpinBudget::kMax);

    // Nothing at all: the spin gives up, the sleep is prepared and lasts the rest of the time-out, and a wait
    // that long teaches the budget to spin less.
    const auto start = std::chrono::steady_clock::now();
    events = kelvane::wait_spinning(
        poller, spin, 20ms, [] { return false; },
        [&](ns left) {
            ++prepared;
            EXPECT_LE(left, 20ms);
            return sleep_as_asked(left);
        });
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(prepared, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(spin.budget(), SpinBudget::kMax / 2);

    // The sleep's preparation may cut it to nothing (work came in as the thread got ready to sleep).
    const auto cut = std::chrono::steady_clock::now();
    events = kelvane::wait_spinning(
        poller, spin, 10s, [] { return false; }, [](ns) { return ns(0); });
    ASSERT_TRUE(events);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 5s);
}

}  // namespace
