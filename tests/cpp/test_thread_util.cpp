// Tests of I/O-thread set-up, the thread handle pair, the waker and the thread error texts.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "common/interrupt.hpp"
#include "common/logging.hpp"
#include "common/poller.hpp"
#include "common/thread_util.hpp"
#include "log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::configure_this_thread;
using kelvane::IoError;
using kelvane::Poller;
using kelvane::ThreadConfig;
using kelvane::ThreadHandle;

// Counts the CPUs the system has configured, not only those online or allowed to this process; the
// expected range texts below are built from it.
uint64_t configured_cpus() {
    return static_cast<uint64_t>(sysconf(_SC_NPROCESSORS_CONF));
}

// Runs `f` on a fresh thread, so scheduling changes never touch the test's own thread.
template <class F>
auto on_new_thread(F f) {
    // The packaged task carries either f's return value or an exception f threw through the
    // future, and result.get() rethrows it; joining first means the value is already there.
    auto task = std::packaged_task<decltype(f())()>(std::move(f));
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
}

// Each out-of-range CPU index or SCHED_FIFO priority must fail with InvalidInput and its exact
// text, and must leave the thread's nice value and CPU mask unchanged.
TEST(ConfigureThread, RangeErrorsTable) {
    const uint64_t n = configured_cpus();
    // The upper bound reported for huge indices is clamped to the cpu_set_t capacity: with 8 CPUs
    // it is 7, and with more configured CPUs than CPU_SETSIZE it is CPU_SETSIZE - 1.
    const uint64_t highest = (n > CPU_SETSIZE ? CPU_SETSIZE : n) - 1;
    struct Case {
        ThreadConfig config;
        std::string error;
    };
    // The first two cases sit just past the last CPU and report n - 1 as the bound: with n = 8,
    // {0, 11} gives "CPU 11 out of range 0..7".
    const Case cases[] = {
        {{0, n + 3}, "CPU " + std::to_string(n + 3) + " out of range 0.." + std::to_string(n - 1)},
        {{0, n}, "CPU " + std::to_string(n) + " out of range 0.." + std::to_string(n - 1)},
        // Indices past the 1024-CPU set never reach it.
        {{0, 1024}, "CPU 1024 out of range 0.." + std::to_string(highest)},
        {{0, 5000}, "CPU 5000 out of range 0.." + std::to_string(highest)},
        {{0, UINT64_MAX}, "CPU 18446744073709551615 out of range 0.." + std::to_string(highest)},
        {{100, std::nullopt}, "SCHED_FIFO priority 100 out of range [1..=99]"},
        {{INT32_MAX, std::nullopt}, "SCHED_FIFO priority 2147483647 out of range [1..=99]"},
    };
    for (const Case& c : cases) {
        const auto [result, nice_before, nice_after, mask_kept] = on_new_thread([&] {
            // getpriority can return -1 as a valid nice value, so errno is cleared first, as the
            // call requires to tell an error apart.
            errno = 0;
            // On Linux the nice value is per thread, so this reads the fresh thread's own value,
            // not the test thread's.
            const int before = getpriority(PRIO_PROCESS, 0);
            cpu_set_t mask_before, mask_after;
            pthread_getaffinity_np(pthread_self(), sizeof mask_before, &mask_before);
            auto r = configure_this_thread(c.config);
            pthread_getaffinity_np(pthread_self(), sizeof mask_after, &mask_after);
            // CPU_EQUAL is turned into a bool so the tuple holds plain flags for the structured
            // binding above.
            return std::tuple(r, before, getpriority(PRIO_PROCESS, 0), CPU_EQUAL(&mask_before, &mask_after) != 0);
        });
        // Streaming c.error names the failing case in the test output.
        ASSERT_FALSE(result.has_value()) << c.error;
        EXPECT_EQ(result.error().kind, IoError::Kind::InvalidInput);
        EXPECT_EQ(result.error().display(), c.error);
        // A failed pinning skips the priority step: the nice value is untouched, and the
        // thread runs on the CPUs it had.
        EXPECT_EQ(nice_before, nice_after);
        EXPECT_TRUE(mask_kept) << c.error;
    }
}

// Priorities at or below zero, down to INT32_MIN, all take the ordinary path: the policy stays
// SCHED_OTHER and the thread asks for nice -8, which only succeeds with the right to raise
// priority.
TEST(ConfigureThread, OrdinaryPriorityAsksForNiceMinusEight) {
    for (int32_t priority : {0, -5, INT32_MIN}) {
        const auto [result, nice, policy] = on_new_thread([&] {
            auto r = configure_this_thread(ThreadConfig{priority, std::nullopt});
            // pol starts at -1, so a failing pthread_getschedparam cannot pass the SCHED_OTHER
            // check.
            int pol = -1;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &pol, &param);
            return std::tuple(r, getpriority(PRIO_PROCESS, 0), pol);
        });
        EXPECT_EQ(policy, SCHED_OTHER);
        if (result) {
            EXPECT_EQ(nice, -8);
        } else {
            // Without the right to raise the priority.
            EXPECT_EQ(result.error().display(), "Permission denied (os error 13)");
        }
    }
}

TEST(ConfigureThread, PinsToTheOneCpuEvenWhenThePriorityStepFails) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = -1;
    // Each set bit overwrites cpu as the index falls, so cpu ends at the lowest allowed CPU: with
    // {2, 5} allowed it is 5, then 2.
    for (int i = CPU_SETSIZE - 1; i >= 0; --i)
        if (CPU_ISSET(i, &allowed)) cpu = i;
    ASSERT_GE(cpu, 0);
    const auto pinned = on_new_thread([&] {
        (void)configure_this_thread(ThreadConfig{100, static_cast<uint64_t>(cpu)});
        cpu_set_t now;
        // Clearing first means a failed affinity read leaves an empty set, and the check below is
        // false.
        CPU_ZERO(&now);
        pthread_getaffinity_np(pthread_self(), sizeof now, &now);
        // The mask must hold exactly that one CPU, not merely include it.
        return CPU_COUNT(&now) == 1 && CPU_ISSET(cpu, &now);
    });
    EXPECT_TRUE(pinned);
}

TEST(ConfigureThread, FailureIsOneErrorLineAndTheThreadRunsOn) {
    // Logging is reset and set up from a known environment: no KELVANE_LOG level and colour turned
    // off, so the captured line is plain text that the regex can match.
    kelvane::testing::FreshLogging fresh;
    kelvane::testing::EnvVar level("KELVANE_LOG", std::nullopt);
    kelvane::testing::EnvVar no_color("NO_COLOR", "1");
    kelvane::log::setup_from_env();
    const uint64_t n = configured_cpus();
    // Capture starts after set-up, so only the thread's output is recorded.
    kelvane::testing::StderrCapture capture;
    const bool ran_on = on_new_thread([&] {
        kelvane::configure_this_thread_print_failure(ThreadConfig{0, n + 2});
        return true;
    });
    const auto records = capture.stop();
    EXPECT_TRUE(ran_on);
    // A failure must produce exactly one record, and the thread still returns normally.
    ASSERT_EQ(records.size(), 1u);
    // The line is a UTC timestamp with microseconds, the level, the target, the message and the
    // error field; the dots are escaped for the regex. With n = 8 the tail is "CPU 10 out of range
    // 0\.\.7\n".
    const std::string pattern =
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR kelvane::thread_util: Failed to configure )"
        R"(thread scheduling error=CPU )" +
        std::to_string(n + 2) + " out of range 0\\.\\." + std::to_string(n - 1) + "\n";
    EXPECT_TRUE(std::regex_match(records[0], std::regex(pattern))) << records[0];
}

// display gives the OS message with its code, and debug gives the structured Os or Custom form.
TEST(IoErrorText, Forms) {
    EXPECT_EQ(kelvane::os_error_text(13), "Permission denied (os error 13)");
    EXPECT_EQ(IoError::from_os(13).display(), "Permission denied (os error 13)");
    EXPECT_EQ(IoError::from_os(111).display(), "Connection refused (os error 111)");
    EXPECT_EQ(IoError::from_os(13).debug(), "Os { code: 13, message: \"Permission denied\" }");
    EXPECT_EQ(IoError::invalid_input("CPU 9 out of range 0..7").display(), "CPU 9 out of range 0..7");
    EXPECT_EQ(IoError::invalid_input("x").debug(), "Custom { kind: InvalidInput, error: \"x\" }");
}

// Custom payload type; debug_text builds exactly the text the expected Custom strings below
// contain, e.g. code 4 gives "Oops { code: 4 }".
struct Oops {
    int code;
};
std::string debug_text(const Oops& o) {
    return "Oops { code: " + std::to_string(o.code) + " }";
}

TEST(GeneralThreadError, DisplayAndDetailedForms) {
    using E = kelvane::GeneralThreadError<>;
    struct Case {
        E error;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {{E::Io{IoError::from_os(13)}},
         "IO error: Permission denied (os error 13)",
         "Io(Os { code: 13, message: \"Permission denied\" })"},
        {{E::FailedToCreatePoll{}}, "Failed to create poll instance", "FailedToCreatePoll"},
        {{E::FailedSocketBinding{}}, "Failed to bind socket", "FailedSocketBinding"},
        {{E::FailedSocketRegistry{}}, "Failed to register socket", "FailedSocketRegistry"},
        {{E::FailedWakerCreation{}}, "Failed to create waker", "FailedWakerCreation"},
        {{E::ChannelSend{}}, "Failed to send on the inter-thread channel", "ChannelSend"},
        {{E::ChannelRecv{}},
         "Failed to receive on the inter-thread channel: receiving on a closed channel",
         "ChannelRecv(RecvError)"},
        {{E::Custom{}}, "Custom error: NoCustomError", "Custom(NoCustomError)"},
    };
    // Each variant is checked in both its display and debug forms.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    const kelvane::GeneralThreadError<Oops> custom{kelvane::GeneralThreadError<Oops>::Custom{Oops{4}}};
    EXPECT_EQ(custom.display(), "Custom error: Oops { code: 4 }");
    EXPECT_EQ(custom.debug(), "Custom(Oops { code: 4 })");
}

TEST(ResponseNotFulfilled, Text) {
    EXPECT_EQ(kelvane::ResponseNotFulfilled{}.display(), "Response has not been fulfilled yet");
}

// A worker like the drivers' I/O threads: makes its poller, hands back the waker, and waits
// (at least once) until stop_requested is set, noting whether the waker ended a wait.
struct Worker {
    // Hands the waker from the worker thread back to the test once the poller exists; the owner
    // needs it to wake the wait.
    std::promise<std::shared_ptr<kelvane::Waker>> waker;
    std::atomic<bool> woken_by_waker{false};
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> finished{false};

    void run(ThreadHandle handle) {
        auto poller = Poller::create();
        if (!poller) return;
        waker.set_value(poller->waker());
        // The deadline bounds the loop, so a missed stop request ends the test after 20s instead
        // of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            auto ready = poller->wait(20s);
            // Only the first ready event is looked at; a waker token there means a wake, not the
            // timeout, ended the wait.
            if (ready && !ready->empty() && (*ready)[0].token == Poller::kWakerToken) woken_by_waker = true;
        } while (!handle.is_stop_requested() && std::chrono::steady_clock::now() < deadline);
        // saw_stop is read before clear_alive, so it records what the worker saw while it was
        // still alive.
        saw_stop = handle.is_stop_requested();
        handle.clear_alive();
        finished = true;
    }
};

// The checks after the block hold only if the owner's destructor set the stop flag, woke the
// poller and joined the thread before returning.
TEST(ThreadHandlePair, DroppingTheOwnerStopsWakesAndJoins) {
    Worker worker;
    {
        ThreadHandle owner = ThreadHandle::create();
        EXPECT_TRUE(owner.is_owner());
        EXPECT_TRUE(owner.is_alive());
        EXPECT_FALSE(owner.is_stop_requested());
        // The passed copy shares the owner's flags but does not own the thread.
        ThreadHandle passed = owner.to_pass_in();
        EXPECT_FALSE(passed.is_owner());
        auto thread = kelvane::spawn_io_thread(
            "test-worker", [&worker, h = std::move(passed)]() mutable { worker.run(std::move(h)); });
        ASSERT_TRUE(thread.has_value());
        owner.set_handle(std::move(*thread));
        // get() blocks until the worker has created its poller, so the waker is set before the
        // owner goes out of scope.
        owner.set_poll_waker(worker.waker.get_future().get());
    }
    EXPECT_TRUE(worker.finished);
    EXPECT_TRUE(worker.saw_stop);
    EXPECT_TRUE(worker.woken_by_waker);
}

TEST(ThreadHandlePair, FlagsAreShared) {
    ThreadHandle owner = ThreadHandle::create();
    EXPECT_TRUE(owner.wake().has_value());  // no waker: nothing to do
    auto poller = Poller::create();
    ASSERT_TRUE(poller.has_value());
    owner.set_poll_waker(poller->waker());
    EXPECT_TRUE(owner.wake().has_value());
    // wait(0s) does not block; the single event is the wake sent above.
    ASSERT_EQ(poller->wait(0s)->size(), 1u);
    {
        ThreadHandle worker = owner.to_pass_in();
        // Clearing alive through the copy is seen by the owner below, which shows the flags are
        // shared.
        worker.clear_alive();
        worker.join();  // a worker copy's join does not ask for a stop
    }
    EXPECT_FALSE(owner.is_alive());
    EXPECT_FALSE(owner.is_stop_requested());
    // A copy taken before join sees the stop request that the owner's join sets.
    ThreadHandle late = owner.to_pass_in();
    owner.join();
    EXPECT_TRUE(late.is_stop_requested());
    // After a join the handle no longer owns a thread, so a later join has nothing to wait for.
    EXPECT_FALSE(owner.is_owner());
    owner.join();  // a second join is harmless
}

TEST(ThreadHandlePair, SecondSetHandleDetachesTheFirst) {
    std::promise<void> gate;
    std::promise<bool> first_result;
    auto first_done = first_result.get_future();
    // The first thread waits up to 20s on the gate; it reports true only if the gate is released
    // later, which shows the owner never waited on it.
    std::thread first([g = gate.get_future(), r = std::move(first_result)]() mutable {
        r.set_value(g.wait_for(20s) == std::future_status::ready);
    });
    std::atomic<bool> second_ran{false};
    {
        ThreadHandle owner = ThreadHandle::create();
        owner.set_handle(std::move(first));
        owner.set_handle(std::thread([&] { second_ran = true; }));
    }
    // The owner joined only the second thread; the first still waits and runs on.
    EXPECT_TRUE(second_ran);
    gate.set_value();
    EXPECT_TRUE(first_done.get());
}

TEST(ThreadHandlePair, MovedOwnerJoinsOnce) {
    std::atomic<int> runs{0};
    ThreadHandle target = ThreadHandle::create();
    {
        ThreadHandle owner = ThreadHandle::create();
        owner.set_handle(std::thread([&] { ++runs; }));
        // Move assignment leaves the moved-from handle a non-owner, so only target joins the
        // thread.
        target = std::move(owner);
        EXPECT_FALSE(owner.is_owner());
    }
    EXPECT_TRUE(target.is_owner());
    target.join();
    // A single run and a clean second scope exit show the thread was joined exactly once.
    EXPECT_EQ(runs, 1);
}

// A thread that goes on after the stop request (a runner flushing a last line to a peer that stopped reading)
// until it is told to stop serving, within a bound.
struct Lingerer {
    std::atomic<bool> told_to_stop{false};
    // Polls is_alive every millisecond; told_to_stop is true only if someone else cleared alive
    // before the 20s bound.
    void run(const ThreadHandle& handle) {
        const auto bound = std::chrono::steady_clock::now() + 20s;
        while (handle.is_alive() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
        told_to_stop = !handle.is_alive();
        handle.clear_alive();
    }
};

// The counter is global, so each test resets it before use.
std::atomic<int> g_checks{0};
// Used as the interrupt check: it reports an interrupt from its third call onward, e.g. false,
// false, true.
bool interrupted_on_third_look() {
    return ++g_checks >= 3;
}

TEST(ThreadHandlePair, AnInterruptedJoinTellsTheThreadToStopServing) {
    Lingerer lingerer;
    ThreadHandle owner = ThreadHandle::create();
    // The thread gets a non-owner copy, so its clear_alive is seen by the owner.
    owner.set_handle(std::thread([&lingerer, h = owner.to_pass_in()] { lingerer.run(h); }));
    g_checks = 0;
    {
        kelvane::InterruptScope scope(&interrupted_on_third_look);
        owner.join();
        // The join was interrupted, and the lingerer still ended because alive was cleared for it.
        EXPECT_TRUE(scope.interrupted());
    }
    EXPECT_TRUE(lingerer.told_to_stop);
    EXPECT_FALSE(owner.is_owner());
}

TEST(ThreadHandlePair, AJoinWithACheckWaitsForAThreadThatEndsOnItsOwn) {
    Lingerer lingerer;
    ThreadHandle owner = ThreadHandle::create();
    ThreadHandle worker = owner.to_pass_in();
    owner.set_handle(std::thread([&lingerer, h = owner.to_pass_in()] { lingerer.run(h); }));
    // Starting at -1000000, the counter would need about a million calls to reach 3.
    g_checks = -1000000;  // never interrupted
    std::thread ender([&] {
        std::this_thread::sleep_for(100ms);
        // Clearing alive through this copy ends the lingerer on its own, without any interrupt.
        worker.clear_alive();  // the thread's own end, as its last write went out
    });
    {
        kelvane::InterruptScope scope(&interrupted_on_third_look);
        owner.join();
        EXPECT_FALSE(scope.interrupted());
    }
    ender.join();
    // Here alive was cleared by the ender thread, and the join waited for the lingerer to finish.
    EXPECT_TRUE(lingerer.told_to_stop);
}

TEST(SpawnIoThread, NamesTheThreadAndBlocksAsyncSignals) {
    struct Seen {
        char name[32] = {};
        // Each default is the opposite of the expected value, so a field the thread never sets
        // fails its check.
        bool int_blocked = false, usr1_blocked = false, segv_blocked = true, abrt_blocked = true;
    };
    std::promise<Seen> seen;
    auto thread = kelvane::spawn_io_thread("fanuc-rmi-runner", [&] {
        Seen s;
        // On Linux a thread name holds at most 15 characters plus the terminator, so the
        // 16-character name comes back cut to 15.
        pthread_getname_np(pthread_self(), s.name, sizeof s.name);
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        s.int_blocked = sigismember(&mask, SIGINT);
        s.usr1_blocked = sigismember(&mask, SIGUSR1);
        s.segv_blocked = sigismember(&mask, SIGSEGV);
        s.abrt_blocked = sigismember(&mask, SIGABRT);
        seen.set_value(s);
    });
    ASSERT_TRUE(thread.has_value());
    // Joining before reading makes sure set_value ran.
    thread->join();
    const Seen s = seen.get_future().get();
    EXPECT_STREQ(s.name, "fanuc-rmi-runne");
    EXPECT_TRUE(s.int_blocked);
    EXPECT_TRUE(s.usr1_blocked);
    EXPECT_FALSE(s.segv_blocked);
    EXPECT_FALSE(s.abrt_blocked);
    // The caller's own mask is back as it was.
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    // Spawning blocked signals only in the new thread; this thread's SIGUSR1 stays open.
    EXPECT_FALSE(sigismember(&mine, SIGUSR1));
}

TEST(SpawnIoThread, AnEscapingExceptionEndsOnlyTheThread) {
    auto thread = kelvane::spawn_io_thread("thrower", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thread.has_value());
    // Reaching the join shows the exception was caught inside the thread, because one escaping a
    // std::thread function would end the whole process.
    thread->join();
}

TEST(BlockAsyncSignals, LeavesFaultSignalsOpen) {
    const auto blocked = on_new_thread([] {
        kelvane::block_async_signals_in_this_thread();
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return std::tuple(sigismember(&mask, SIGTERM), sigismember(&mask, SIGPIPE),
                          sigismember(&mask, SIGBUS), sigismember(&mask, SIGFPE), sigismember(&mask, SIGILL));
    });
    // sigismember returns 1 or 0: SIGTERM and SIGPIPE are blocked, while the fault signals SIGBUS,
    // SIGFPE and SIGILL stay open.
    EXPECT_EQ(blocked, std::tuple(1, 1, 0, 0, 0));
}

}  // namespace
