// The poller set-up shared by the socket I/O threads.
#include "common/io_thread.hpp"

namespace kelvane {

// Every early return leaves `hand_back` unset, so the promise is fulfilled only after the poller
// exists and the socket is registered.
std::expected<Poller, GeneralThreadError<>> watch_socket(int fd, uint64_t token, std::size_t max_events,
                                                         std::promise<std::shared_ptr<Waker>>& hand_back) {
    using SetupError = GeneralThreadError<>;
    auto poller = Poller::create(max_events);
    if (!poller) return std::unexpected(SetupError{SetupError::FailedToCreatePoll{}});
    if (!poller->add(fd, token, Interest::ReadWrite, Trigger::Edge))
        return std::unexpected(SetupError{SetupError::FailedSocketRegistry{}});
    try {
        // set_value throws future_error when the promise already holds a value or has no shared
        // state; that is caught and reported as a channel send failure instead of escaping the
        // thread.
        hand_back.set_value(poller->waker());
    } catch (const std::future_error&) {
        return std::unexpected(SetupError{SetupError::ChannelSend{}});
    }
    return std::move(*poller);
}

}  // namespace kelvane
