// Readiness poller of an I/O thread: epoll with the thread's waker registered.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/spin.hpp"
#include "common/thread_util.hpp"

struct epoll_event;

namespace kelvane {

// One ready source. The waker shows up with Poller::kWakerToken (already drained).
struct PollEvent {
    uint64_t token = 0;
    bool readable = false;  // data, or an urgent byte, can be read
    bool writable = false;
    bool error = false;   // read SO_ERROR (or the error queue) to learn what
    bool hangup = false;  // the peer closed (both directions, or its writing side)
};

enum class Interest : uint32_t { Read = 1, Write = 2, ReadWrite = 3 };

// Edge: reported once per change of state, so the thread must read (or write) until EAGAIN
// before waiting again. Level: reported on every wait while the state holds.
enum class Trigger { Edge, Level };

class Poller {
  public:
    static constexpr uint64_t kWakerToken = UINT64_MAX;

    // The epoll instance and a new waker registered on it (level-triggered).
    static std::expected<Poller, IoError> create(size_t max_events = 64);

    Poller(Poller&& other) noexcept;
    Poller& operator=(Poller&& other) noexcept;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    ~Poller();

    // Shared with the ThreadHandle and anyone who needs to wake this thread.
    const std::shared_ptr<Waker>& waker() const { return waker_; }

    // Registers `fd` (still owned by the caller) under `token`, which must not be kWakerToken.
    std::expected<void, IoError> add(int fd, uint64_t token, Interest interest,
                                     Trigger trigger = Trigger::Edge);
    std::expected<void, IoError> modify(int fd, uint64_t token, Interest interest,
                                        Trigger trigger = Trigger::Edge);
    std::expected<void, IoError> remove(int fd);

    // Waits until a source is ready or `timeout` has passed (nullopt: no limit; zero: just
    // look; a time-out too large for the clock: no limit). Interrupted waits resume with the
    // time left. An empty result means the time ran out. The span is valid until the next wait.
    std::expected<std::span<const PollEvent>, IoError> wait(std::optional<std::chrono::nanoseconds> timeout);

  private:
    Poller(int epfd, std::shared_ptr<Waker> waker, size_t max_events);
    std::expected<void, IoError> control(int op, int fd, uint64_t token, Interest interest, Trigger trigger);

    int epfd_ = -1;
    std::shared_ptr<Waker> waker_;
    std::unique_ptr<epoll_event[]> raw_;
    size_t max_events_ = 0;
    std::vector<PollEvent> ready_;
};

// The wait step of a socket thread that spins before it sleeps (see SpinBudget). With a time-out of zero, one
// look. Otherwise it looks in a loop, for up to the budget, for a ready source or for work that `has_work()`
// reports, and returns as soon as either turns up (for work alone, with no events); then it sleeps, with the
// time-out that `prepare_sleep(time left)` gives back (it may cut it to zero). The budget learns from how long
// the whole wait took.
template <class HasWork, class PrepareSleep>
std::expected<std::span<const PollEvent>, IoError> wait_spinning(Poller& poller, SpinBudget& spin,
                                                                 std::chrono::nanoseconds timeout,
                                                                 HasWork&& has_work, PrepareSleep&& prepare_sleep) {
    if (timeout.count() <= 0) return poller.wait(std::chrono::nanoseconds(0));
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    const clock::time_point end = start + std::min(spin.budget(), timeout);
    auto found = [&](std::expected<std::span<const PollEvent>, IoError> r) {
        spin.learn(clock::now() - start);
        return r;
    };
    if (spin.budget().count() > 0) {
        do {
            if (has_work()) return found(poller.wait(std::chrono::nanoseconds(0)));
            auto events = poller.wait(std::chrono::nanoseconds(0));
            if (!events || !events->empty()) return found(std::move(events));
            spin_yield();
        } while (clock::now() < end);
    }
    const auto left = std::max<std::chrono::nanoseconds>(timeout - (clock::now() - start), std::chrono::nanoseconds(0));
    return found(poller.wait(prepare_sleep(left)));
}

// The wait of a socket thread whose callers skip waking it while it is awake (see Waker::mark_awake): it
// spins as wait_spinning does; before it sleeps it marks itself asleep, so callers wake it again from there
// on, and looks for work once more, so what came in before is seen now rather than after the sleep; it is
// marked awake again when the wait ends.
template <class HasWork>
std::expected<std::span<const PollEvent>, IoError> wait_for_work(Poller& poller, SpinBudget& spin,
                                                                 std::chrono::nanoseconds timeout,
                                                                 HasWork&& has_work) {
    auto events = wait_spinning(poller, spin, timeout, has_work, [&](std::chrono::nanoseconds left) {
        poller.waker()->before_sleep();
        return has_work() ? std::chrono::nanoseconds(0) : left;
    });
    poller.waker()->mark_awake();
    return events;
}

}  // namespace kelvane
