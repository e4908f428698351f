// I/O-thread plumbing shared by every driver: scheduling set-up, wake-up handle, thread handle pair.
#include "common/thread_util.hpp"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "common/interrupt.hpp"
#include "common/logging.hpp"

namespace kelvane {

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    std::string out = text != nullptr ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(code);
    out += ')';
    return out;
}

IoError IoError::last_os_error() {
    return from_os(errno);
}

std::string IoError::display() const {
    if (kind == Kind::Os) return os_error_text(code);
    return message;
}

std::string IoError::debug() const {
    if (kind == Kind::Os) {
        char buf[256];
        const char* text = strerror_r(code, buf, sizeof buf);
        return "Os { code: " + std::to_string(code) + ", message: \"" + (text != nullptr ? text : "") +
               "\" }";
    }
    return std::string("Custom { kind: ") + (kind == Kind::InvalidInput ? "InvalidInput" : "Other") +
           ", error: \"" + message + "\" }";
}

namespace {

// The CPU set holds CPU_SETSIZE (1024) CPUs, so no index past it may be written into it,
// whatever the system reports.
std::expected<void, IoError> pin_this_thread(uint64_t cpu) {
    const long reported = sysconf(_SC_NPROCESSORS_CONF);
    uint64_t n = reported < 0 ? 0 : static_cast<uint64_t>(reported);
    if (n > CPU_SETSIZE) n = CPU_SETSIZE;
    if (cpu >= n) {
        return std::unexpected(IoError::invalid_input("CPU " + std::to_string(cpu) + " out of range 0.." +
                                                      std::to_string(n == 0 ? 0 : n - 1)));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (rc != 0) return std::unexpected(IoError::from_os(rc));
    return {};
}

std::expected<void, IoError> set_priority(int32_t priority) {
    if (priority >= 1) {
        const int min = sched_get_priority_min(SCHED_FIFO);
        const int max = sched_get_priority_max(SCHED_FIFO);
        if (priority < min || priority > max) {
            return std::unexpected(IoError::invalid_input("SCHED_FIFO priority " + std::to_string(priority) +
                                                          " out of range [" + std::to_string(min) +
                                                          "..=" + std::to_string(max) + "]"));
        }
        sched_param param{};
        param.sched_priority = priority;
        const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (rc != 0) return std::unexpected(IoError::from_os(rc));
        return {};
    }
    sched_param param{};
    param.sched_priority = 0;
    const int policy_rc = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    // With PRIO_PROCESS and id 0, Linux changes the nice value of the calling thread only.
    if (setpriority(PRIO_PROCESS, 0, -8) != 0) return std::unexpected(IoError::last_os_error());
    if (policy_rc != 0) return std::unexpected(IoError::from_os(policy_rc));
    return {};
}

}  // namespace

std::expected<void, IoError> configure_this_thread(const ThreadConfig& config) {
    if (config.cpu_affinity) {
        if (auto pinned = pin_this_thread(*config.cpu_affinity); !pinned) return pinned;
    }
    return set_priority(config.priority);
}

void configure_this_thread_print_failure(const ThreadConfig& config) {
    if (auto done = configure_this_thread(config); !done) {
        KV_LOG(log::Level::Error, "kelvane::thread_util", "Failed to configure thread scheduling",
               {"error", done.error().display()});
    }
}

namespace {
void async_signal_set(sigset_t* set) {
    sigfillset(set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(set, sig);
}
}  // namespace

void block_async_signals_in_this_thread() {
    sigset_t set;
    async_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace thread_detail {

AsyncSignalsBlocked::AsyncSignalsBlocked() {
    sigset_t set;
    async_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void name_this_thread(std::string_view name) {
    char buf[16];
    const size_t n = name.size() < 15 ? name.size() : 15;
    name.copy(buf, n);
    buf[n] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace thread_detail

std::expected<std::shared_ptr<Waker>, IoError> Waker::create() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    return std::shared_ptr<Waker>(new Waker(fd));
}

Waker::~Waker() {
    ::close(fd_);
}

std::expected<void, IoError> Waker::fire() const {
    // Pairs with the fence in drain(): either the drain sees this flag set and the work queued
    // before it, or this fire sees the flag cleared and writes.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (signalled_.exchange(true)) return {};
    const uint64_t one = 1;
    for (;;) {
        if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return {};
        if (errno == EINTR) continue;
        // A counter at its limit is already signalled: the wait returns anyway.
        if (errno == EAGAIN) return {};
        IoError err = IoError::last_os_error();
        signalled_.store(false);  // nothing was written: the next fire must try again
        return std::unexpected(std::move(err));
    }
}

void Waker::drain() const {
    // One read takes the whole count. The flag is cleared after it: a fire that lands between the
    // two wrote nothing new, and its work is seen by the caller's look at its queue after this.
    uint64_t value = 0;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
    signalled_.store(false);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

ThreadHandle ThreadHandle::create() {
    ThreadHandle h;
    h.flags_ = std::make_shared<Flags>();
    h.owner_ = true;
    return h;
}

ThreadHandle ThreadHandle::to_pass_in() const {
    ThreadHandle h;
    h.flags_ = flags_;
    h.waker_ = waker_;
    return h;
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
    : flags_(std::move(other.flags_)),
      waker_(std::move(other.waker_)),
      thread_(std::move(other.thread_)),
      owner_(std::exchange(other.owner_, false)) {}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
    if (this != &other) {
        release();
        flags_ = std::move(other.flags_);
        waker_ = std::move(other.waker_);
        thread_ = std::move(other.thread_);
        owner_ = std::exchange(other.owner_, false);
    }
    return *this;
}

ThreadHandle::~ThreadHandle() {
    release();
}

void ThreadHandle::release() noexcept {
    if (owner_) {
        join_thread(false);
    } else if (thread_.joinable()) {
        thread_.detach();
    }
}

void ThreadHandle::set_handle(std::thread thread) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(thread);
}

void ThreadHandle::set_poll_waker(std::shared_ptr<Waker> waker) {
    waker_ = std::move(waker);
}

std::expected<void, IoError> ThreadHandle::wake() const {
    if (!waker_) return {};
    return waker_->fire();
}

void ThreadHandle::join() {
    join_thread(true);
}

void ThreadHandle::clear_alive() const {
    if (!flags_) return;
    {
        std::lock_guard lock(flags_->mutex);
        flags_->alive.store(false);
    }
    flags_->ended.notify_all();
}

void ThreadHandle::join_thread(bool release_caller) {
    if (!owner_) return;
    owner_ = false;
    if (flags_) flags_->stop_requested.store(true);
    if (waker_) (void)waker_->fire();
    if (thread_.joinable()) {
        // The owner released on its own worker thread cannot wait for itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            try {
                // The thread ends on its own once woken; the caller's other threads need not wait with it.
                if (release_caller) {
                    // A thread may take its time to end (a last line to a peer that stopped reading): the
                    // caller's interrupt check runs meanwhile, and once it says so the thread stops at once.
                    if (flags_ && InterruptScope::installed()) {
                        std::unique_lock lock(flags_->mutex);
                        const bool ended = interruptible_wait(flags_->ended, lock, std::nullopt,
                                                              [&] { return !flags_->alive.load(); });
                        lock.unlock();
                        if (!ended) {
                            clear_alive();
                            if (waker_) (void)waker_->fire();
                        }
                    }
                    InterruptScope::unlocked([&] { thread_.join(); });
                } else {
                    thread_.join();
                }
            } catch (const std::system_error&) {
                // Never ends the process from a destructor; the thread runs on unjoined.
                try {
                    thread_.detach();
                } catch (const std::system_error&) {
                }
            }
        }
    }
}

}  // namespace kelvane
