// I/O-thread plumbing shared by every driver: scheduling set-up, wake-up handle, thread
// handle pair, set-up errors, and the response and telemetry contracts.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/channel.hpp"

namespace kelvane {

// "Permission denied (os error 13)": the system's text for an errno value and the number.
std::string os_error_text(int code);

// An I/O error: from the operating system (an errno value) or made by the library with a
// message of its own.
struct IoError {
    enum class Kind : uint8_t { Os, InvalidInput, Other };
    Kind kind = Kind::Other;
    int code = 0;         // errno value when kind is Os
    std::string message;  // the text when kind is not Os

    static IoError from_os(int code) { return IoError{Kind::Os, code, {}}; }
    // From the calling thread's errno.
    static IoError last_os_error();
    static IoError invalid_input(std::string message) {
        return IoError{Kind::InvalidInput, 0, std::move(message)};
    }
    static IoError other(std::string message) { return IoError{Kind::Other, 0, std::move(message)}; }

    std::string display() const;
    // Os { code: 13, message: "Permission denied" } or Custom { kind: InvalidInput, error: "..." }
    std::string debug() const;
    bool operator==(const IoError&) const = default;
};

// Scheduling and pinning of one I/O thread.
struct ThreadConfig {
    int32_t priority = 0;  // 1 or more: SCHED_FIFO at that priority; 0 or less: SCHED_OTHER, nice -8
    std::optional<uint64_t> cpu_affinity;
};

// Applies `config` to the calling thread: pinning first (a failure skips the priority step),
// then the priority. Settings that took effect stay when a later step fails.
std::expected<void, IoError> configure_this_thread(const ThreadConfig& config);

// The same, reporting a failure as the ERROR event "Failed to configure thread scheduling"
// (target "kelvane::thread_util", field `error`); the thread always runs on.
void configure_this_thread_print_failure(const ThreadConfig& config);

// Blocks every asynchronous signal in the calling thread, leaving the synchronous fault
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT deliverable, so that
// signals meant for the interpreter land on its own threads.
void block_async_signals_in_this_thread();

namespace thread_detail {
// Blocks asynchronous signals in the calling thread for its lifetime, so a thread started
// meanwhile inherits the blocked mask from its first instruction; restores the mask after.
class AsyncSignalsBlocked {
  public:
    AsyncSignalsBlocked();
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};
// pthread_setname_np with the name cut to the kernel's 15 bytes.
void name_this_thread(std::string_view name);
}  // namespace thread_detail

// Starts an I/O thread named `name` with asynchronous signals blocked from its start. An
// exception escaping `body` ends the thread instead of the process; bodies still must settle
// their own work before that can happen.
template <class F>
std::expected<std::thread, IoError> spawn_io_thread(std::string_view name, F&& body) {
    thread_detail::AsyncSignalsBlocked blocked;
    try {
        return std::thread([n = std::string(name), b = std::forward<F>(body)]() mutable {
            thread_detail::name_this_thread(n);
            try {
                b();
            } catch (...) {
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(IoError::from_os(e.code().value()));
    }
}

// The eventfd that makes a poller's wait return. Fire from any thread, any number of times;
// the poller side drains it. A fire while an earlier one is still undrained writes nothing: the
// wait it would cause is already due, and the thread looks at its work after draining.
class Waker {
  public:
    static std::expected<std::shared_ptr<Waker>, IoError> create();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    std::expected<void, IoError> fire() const;
    // Resets the event so the next wait blocks again. Whatever a producer queued before a fire
    // that this drain covers is visible to the draining thread afterwards.
    void drain() const;
    // For a thread that looks at its work on every pass: while it is awake, fires write nothing.
    void mark_awake() const { signalled_.store(true); }
    // Before that thread sleeps: fires write again from here on, and the thread must look at its
    // work once more afterwards (work queued before a skipped fire is visible to it then) and not
    // sleep if there is any.
    void before_sleep() const {
        signalled_.store(false);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    int fd() const { return fd_; }

  private:
    explicit Waker(int fd) : fd_(fd) {}
    int fd_;
    mutable std::atomic<bool> signalled_{false};
};

// One side of an I/O thread's control. The owner copy (create()) belongs to the driver and
// stops, wakes and joins the thread when joined or destroyed; worker copies (to_pass_in())
// go into the thread and only share the flags and the waker.
class ThreadHandle {
  public:
    static ThreadHandle create();
    ThreadHandle to_pass_in() const;

    ThreadHandle(ThreadHandle&& other) noexcept;
    ThreadHandle& operator=(ThreadHandle&& other) noexcept;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    // Owner: the same as join(). Worker: drops its share.
    ~ThreadHandle();

    // Stores the spawned thread; a thread stored before is detached and runs on unjoined.
    void set_handle(std::thread thread);
    // Stores the poller's wake-up handle, releasing the one stored before.
    void set_poll_waker(std::shared_ptr<Waker> waker);
    // Fires the waker if there is one.
    std::expected<void, IoError> wake() const;
    // Owner: set stop_requested, fire the waker (failure ignored), join the thread. Afterwards
    // the copy is inert. Worker: nothing. The caller's lock (see InterruptScope) is given up meanwhile; the
    // destructor's join keeps it, since a destructor cannot be unwound through. With an interrupt check
    // installed the thread's end is waited for in slices with the check between them; once interrupted, the
    // thread is told to stop serving at once (giving up whatever it still flushes) and is then joined.
    void join();

    bool is_alive() const { return flags_ && flags_->alive.load(); }
    // Called by the worker when it stops serving; an owner calls it to have the worker stop at once.
    void clear_alive() const;
    bool is_stop_requested() const { return flags_ && flags_->stop_requested.load(); }
    bool is_owner() const { return owner_; }
    const std::shared_ptr<Waker>& waker() const { return waker_; }

  private:
    void join_thread(bool release_caller);

    struct Flags {
        std::atomic<bool> alive{true};
        std::atomic<bool> stop_requested{false};
        // Notified when `alive` goes false, for an owner waiting for the thread's end.
        std::mutex mutex;
        std::condition_variable ended;
    };
    ThreadHandle() = default;
    void release() noexcept;

    std::shared_ptr<Flags> flags_;
    std::shared_ptr<Waker> waker_;
    std::thread thread_;
    bool owner_ = false;
};

// Marker for thread errors without a custom kind.
struct NoCustomError {
    bool operator==(const NoCustomError&) const = default;
};
inline std::string debug_text(const NoCustomError&) {
    return "NoCustomError";
}

// What can fail while an I/O thread sets itself up and runs. The custom kind needs a
// `std::string debug_text(const C&)` found by argument-dependent lookup.
template <class C = NoCustomError>
struct GeneralThreadError {
    struct Io {
        IoError error;
    };
    struct FailedToCreatePoll {};
    struct FailedSocketBinding {};
    struct FailedSocketRegistry {};
    struct FailedWakerCreation {};
    struct ChannelSend {};
    struct ChannelRecv {
        RecvError error;
    };
    struct Custom {
        C error;
    };
    using Variant = std::variant<Io, FailedToCreatePoll, FailedSocketBinding, FailedSocketRegistry,
                                 FailedWakerCreation, ChannelSend, ChannelRecv, Custom>;
    Variant value;

    std::string display() const {
        return std::visit(
            [](const auto& v) -> std::string {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Io>) return "IO error: " + v.error.display();
                if constexpr (std::is_same_v<V, FailedToCreatePoll>) return "Failed to create poll instance";
                if constexpr (std::is_same_v<V, FailedSocketBinding>) return "Failed to bind socket";
                if constexpr (std::is_same_v<V, FailedSocketRegistry>) return "Failed to register socket";
                if constexpr (std::is_same_v<V, FailedWakerCreation>) return "Failed to create waker";
                if constexpr (std::is_same_v<V, ChannelSend>)
                    return "Failed to send on the inter-thread channel";
                if constexpr (std::is_same_v<V, ChannelRecv>)
                    return "Failed to receive on the inter-thread channel: " + std::string(v.error.display());
                if constexpr (std::is_same_v<V, Custom>) return "Custom error: " + debug_text(v.error);
            },
            value);
    }

    std::string debug() const {
        return std::visit(
            [](const auto& v) -> std::string {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, Io>) return "Io(" + v.error.debug() + ")";
                if constexpr (std::is_same_v<V, FailedToCreatePoll>) return "FailedToCreatePoll";
                if constexpr (std::is_same_v<V, FailedSocketBinding>) return "FailedSocketBinding";
                if constexpr (std::is_same_v<V, FailedSocketRegistry>) return "FailedSocketRegistry";
                if constexpr (std::is_same_v<V, FailedWakerCreation>) return "FailedWakerCreation";
                if constexpr (std::is_same_v<V, ChannelSend>) return "ChannelSend";
                if constexpr (std::is_same_v<V, ChannelRecv>)
                    return "ChannelRecv(" + std::string(v.error.debug()) + ")";
                if constexpr (std::is_same_v<V, Custom>) return "Custom(" + debug_text(v.error) + ")";
            },
            value);
    }
};

// Reading a handle that has not been settled yet.
struct ResponseNotFulfilled {
    static constexpr std::string_view kText = "Response has not been fulfilled yet";
    std::string_view display() const { return kText; }
    bool operator==(const ResponseNotFulfilled&) const = default;
};

// Optional observer of one stream's traffic, called on the stream's I/O thread: on_start
// once, then on_send / on_receive with the host time since the Unix epoch.
template <class S, class R>
class TelemetrySink {
  public:
    virtual ~TelemetrySink() = default;
    virtual void on_start() = 0;
    virtual void on_send(const S& packet, uint64_t secs, uint32_t nanos) = 0;
    virtual void on_receive(const R& packet, uint64_t secs, uint32_t nanos) = 0;
};

}  // namespace kelvane
