// The set-up every socket I/O thread begins with: scheduling, the telemetry start, a poller watching the
// socket, and the waker handed back to the thread that started it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>

#include "common/poller.hpp"
#include "common/thread_util.hpp"

namespace kelvane {

// Clears the worker's alive flag when the thread ends, however it ends, so the driver sees it gone.
class ClearAliveOnExit {
  public:
    explicit ClearAliveOnExit(const ThreadHandle& worker) : flags_(worker.to_pass_in()) {}
    ~ClearAliveOnExit() { flags_.clear_alive(); }
    ClearAliveOnExit(const ClearAliveOnExit&) = delete;
    ClearAliveOnExit& operator=(const ClearAliveOnExit&) = delete;

  private:
    ThreadHandle flags_;
};

// Creates a poller for `max_events`, registers `fd` under `token` for reading and writing, edge-triggered,
// and hands the poller's waker back. On failure `hand_back` is left unfulfilled, so the starting side sees
// the set-up fail.
std::expected<Poller, GeneralThreadError<>> watch_socket(int fd, uint64_t token, std::size_t max_events,
                                                         std::promise<std::shared_ptr<Waker>>& hand_back);

// The first steps on a socket I/O thread: the scheduling (a failure is logged, the thread runs on), the
// telemetry's on_start, then watch_socket().
template <class Sink>
std::expected<Poller, GeneralThreadError<>> begin_socket_thread(
    const std::optional<ThreadConfig>& thread_config, Sink* telemetry, int fd, uint64_t token,
    std::size_t max_events, std::promise<std::shared_ptr<Waker>>& hand_back) {
    if (thread_config) configure_this_thread_print_failure(*thread_config);
    if (telemetry) telemetry->on_start();
    return watch_socket(fd, token, max_events, hand_back);
}

}  // namespace kelvane
