// Readiness poller of an I/O thread: epoll with the thread's waker registered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

}  // namespace kelvane
