// Readiness poller of an I/O thread: epoll with the thread's waker registered.
#include "common/poller.hpp"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <climits>

namespace kelvane {

// ready_ gets room for max_events up front, so the push_back calls in wait() stay within its
// capacity, since epoll_wait never returns more than max_events entries.
Poller::Poller(int epfd, std::shared_ptr<Waker> waker, size_t max_events)
    : epfd_(epfd), waker_(std::move(waker)), raw_(new epoll_event[max_events]), max_events_(max_events) {
    ready_.reserve(max_events);
}

std::expected<Poller, IoError> Poller::create(size_t max_events) {
    // epoll_wait takes its event count as an int and refuses zero, so the count is clamped to
    // 1..INT_MAX here.
    if (max_events == 0) max_events = 1;
    if (max_events > INT_MAX) max_events = INT_MAX;
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return std::unexpected(IoError::last_os_error());
    auto waker = Waker::create();
    // The epoll descriptor is closed on each failure path after it was created, so a failed create
    // leaves no descriptor open.
    if (!waker) {
        ::close(epfd);
        return std::unexpected(waker.error());
    }
    epoll_event ev{};
    // Level-triggered on purpose: the waker keeps being reported until wait() drains it.
    ev.events = EPOLLIN;
    ev.data.u64 = kWakerToken;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, (*waker)->fd(), &ev) != 0) {
        // The error is captured before close(), which may overwrite errno.
        IoError err = IoError::last_os_error();
        ::close(epfd);
        return std::unexpected(std::move(err));
    }
    return Poller(epfd, std::move(*waker), max_events);
}

// The source is left with epfd_ -1, so its destructor closes nothing.
Poller::Poller(Poller&& other) noexcept
    : epfd_(std::exchange(other.epfd_, -1)),
      waker_(std::move(other.waker_)),
      raw_(std::move(other.raw_)),
      max_events_(std::exchange(other.max_events_, 0)),
      ready_(std::move(other.ready_)) {}

Poller& Poller::operator=(Poller&& other) noexcept {
    if (this != &other) {
        // The instance this poller held is closed before the other's is taken over.
        if (epfd_ >= 0) ::close(epfd_);
        epfd_ = std::exchange(other.epfd_, -1);
        waker_ = std::move(other.waker_);
        raw_ = std::move(other.raw_);
        max_events_ = std::exchange(other.max_events_, 0);
        ready_ = std::move(other.ready_);
    }
    return *this;
}

Poller::~Poller() {
    if (epfd_ >= 0) ::close(epfd_);
}

std::expected<void, IoError> Poller::control(int op, int fd, uint64_t token, Interest interest,
                                             Trigger trigger) {
    // wait() treats this token as the waker and drains it, so a socket registered under it would
    // be misread.
    if (token == kWakerToken) return std::unexpected(IoError::invalid_input("token reserved for the waker"));
    epoll_event ev{};
    const auto bits = static_cast<uint32_t>(interest);
    // Read interest also asks for peer half-close and urgent data, which wait() reports as hangup
    // and readable.
    if (bits & static_cast<uint32_t>(Interest::Read)) ev.events |= EPOLLIN | EPOLLRDHUP | EPOLLPRI;
    if (bits & static_cast<uint32_t>(Interest::Write)) ev.events |= EPOLLOUT;
    if (trigger == Trigger::Edge) ev.events |= EPOLLET;
    ev.data.u64 = token;
    if (epoll_ctl(epfd_, op, fd, &ev) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> Poller::add(int fd, uint64_t token, Interest interest, Trigger trigger) {
    return control(EPOLL_CTL_ADD, fd, token, interest, trigger);
}

std::expected<void, IoError> Poller::modify(int fd, uint64_t token, Interest interest, Trigger trigger) {
    return control(EPOLL_CTL_MOD, fd, token, interest, trigger);
}

std::expected<void, IoError> Poller::remove(int fd) {
    if (epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<std::span<const PollEvent>, IoError> Poller::wait(
    std::optional<std::chrono::nanoseconds> timeout) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a retry after EINTR or an early return waits only the time
    // left; a negative time-out counts as zero, and one that would overflow the clock leaves no
    // deadline.
    std::optional<clock::time_point> deadline;
    if (timeout) {
        const auto now = clock::now();
        const auto step =
            timeout->count() > 0 ? std::chrono::duration_cast<clock::duration>(*timeout) : clock::duration(0);
        if (step < clock::time_point::max() - now) deadline = now + step;
    }
    // Cleared here, so the span returned by the previous wait no longer holds its events.
    ready_.clear();
    for (;;) {
        int ms = -1;
        if (deadline) {
            const auto left = *deadline - clock::now();
            if (left <= clock::duration(0)) {
                ms = 0;
            } else {
                // Rounded up, so a short time-out does not turn into a busy loop; clamped to
                // what epoll takes, the loop below waits the rest.
                const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                // For example, 1.2 ms left becomes 2 ms.
                ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
            }
        }
        // With no deadline, ms stays -1, which epoll_wait takes as no limit.
        const int n = epoll_wait(epfd_, raw_.get(), static_cast<int>(max_events_), ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (n == 0) {
            // A zero count before the deadline (from the clamp or an early wake) waits again; with
            // ms 0 the empty result is returned at once.
            if (ms != 0 && (!deadline || clock::now() < *deadline)) continue;
            return std::span<const PollEvent>(ready_);
        }
        for (int i = 0; i < n; ++i) {
            const epoll_event& ev = raw_[static_cast<size_t>(i)];
            PollEvent out;
            out.token = ev.data.u64;
            if (out.token == kWakerToken) {
                // Draining stops the level-triggered waker from waking every following wait.
                waker_->drain();
                out.readable = true;
            } else {
                out.readable = (ev.events & (EPOLLIN | EPOLLPRI)) != 0;
                out.writable = (ev.events & EPOLLOUT) != 0;
                // epoll reports EPOLLERR and EPOLLHUP even though control() never asks for them.
                out.error = (ev.events & EPOLLERR) != 0;
                out.hangup = (ev.events & (EPOLLHUP | EPOLLRDHUP)) != 0;
            }
            ready_.push_back(out);
        }
        return std::span<const PollEvent>(ready_);
    }
}

}  // namespace kelvane
