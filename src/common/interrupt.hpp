// Interruptible waits on a caller's thread: a check the caller installs for the length of a blocking
// call, which the long waits run between short slices of sleep.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace kelvane {

// Runs whatever the caller has pending (a language runtime's signal handlers, say); true when the
// caller wants its wait to end.
using InterruptCheck = bool (*)();

// What the caller's runtime holds while it runs and can give up while the thread sleeps (an interpreter
// lock): `release` gives it up and returns what `reacquire` needs to take it back.
struct LockHooks {
    void* (*release)();
    void (*reacquire)(void*);
};

// The longest a wait sleeps before it runs the installed check again.
inline constexpr std::chrono::milliseconds kInterruptSlice{50};

// Installs a check on this thread for the scope's life; scopes nest. Once the check has said
// "interrupted" the scope stays interrupted, so every later wait in it ends at once and a call made
// of several waits (a handshake, a sequence of requests) ends quickly too. Without a scope on the
// thread (I/O threads, native callers) every wait behaves as if this file did not exist.
class InterruptScope {
  public:
    explicit InterruptScope(InterruptCheck check, const LockHooks* hooks = nullptr)
        : check_(check), hooks_(hooks), outer_(current_) {
        current_ = this;
    }
    ~InterruptScope() {
        current_ = outer_;
        if (interrupted_ && outer_ != nullptr) outer_->interrupted_ = true;
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    bool interrupted() const { return interrupted_; }

    // Whether the waits on this thread have a check to run.
    static bool installed() { return current_ != nullptr; }
    // True when this thread's scope was interrupted already; runs nothing.
    static bool pending() { return current_ != nullptr && current_->interrupted_; }
    // Runs `run` (caller code: the check, or a signal handler run by a wait of the caller's own) with no
    // scope on this thread, for the reason poll() gives: whatever the code waits for and recovers from
    // inside stays its own affair, and marks no scope of the call it interrupted.
    template <class Run>
    static auto outside(Run&& run) {
        struct Restore {
            InterruptScope* scope;
            ~Restore() { current_ = scope; }
        } restore{current_};
        current_ = nullptr;
        return run();
    }

    // Runs the check (unless the scope is interrupted already); true once interrupted. False without a
    // scope. Call it holding no lock a waker needs: the check may run arbitrary caller code.
    //
    // That code (a signal handler) may itself wait, and be interrupted there and recover. While it runs
    // this thread has no scope, as at top level: its waits neither run this check again (perhaps under a
    // lock of theirs) nor mark this scope, whose state is the check's own answer.
    static bool poll() {
        InterruptScope* s = current_;
        if (s == nullptr) return false;
        if (!s->interrupted_) s->interrupted_ = outside(s->check_);
        return s->interrupted_;
    }

    // Runs `sleep` (a call that only blocks: it takes no lock it keeps and calls back into nothing) with the
    // caller's lock given up, when the scope has one, so the caller's other threads run meanwhile. The lock
    // is taken back before this returns, so the check and everything after run holding it. Whatever core
    // mutex `sleep` takes it must have released before it returns: taking the caller's lock back while
    // holding one would deadlock against a thread that holds the caller's lock and waits for that mutex.
    // Not a destructor: a runtime that ends the thread while it takes its lock back unwinds from here.
    template <class Sleep>
    static auto unlocked(Sleep&& sleep) {
        const InterruptScope* s = current_;
        if (s == nullptr || s->hooks_ == nullptr) return sleep();
        void* token = s->hooks_->release();
        if constexpr (std::is_void_v<decltype(sleep())>) {
            sleep();
            take_back(s, token);
        } else {
            auto result = sleep();
            take_back(s, token);
            return result;
        }
    }

  private:
    // Callers read errno after the sleep.
    static void take_back(const InterruptScope* s, void* token) {
        const int saved = errno;
        s->hooks_->reacquire(token);
        errno = saved;
    }

    InterruptCheck check_;
    const LockHooks* hooks_;
    InterruptScope* outer_;
    bool interrupted_ = false;
    static inline thread_local InterruptScope* current_ = nullptr;
};

// cv.wait_until(lock, deadline, ready), or cv.wait(lock, ready) without a deadline; with a check
// installed the wait wakes at least every slice to run it (with `lock` released) and gives up once
// interrupted. Returns ready() as it stands at the end.
template <class Pred>
bool interruptible_wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::optional<std::chrono::steady_clock::time_point> deadline, Pred ready) {
    if (!InterruptScope::installed()) {
        if (!deadline) {
            cv.wait(lock, ready);
            return true;
        }
        return cv.wait_until(lock, *deadline, ready);
    }
    for (;;) {
        if (ready()) return true;
        if (InterruptScope::pending()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) return false;
        auto until = now + kInterruptSlice;
        if (deadline && *deadline < until) until = *deadline;
        // The mutex is let go before the caller's lock is taken back (see InterruptScope::unlocked), and
        // taken again after the check.
        InterruptScope::unlocked([&] {
            cv.wait_until(lock, until, ready);
            lock.unlock();
        });
        const bool stop = InterruptScope::poll();
        lock.lock();
        if (ready()) return true;
        if (stop) return false;
    }
}

// Sleeps for `d`, in slices with the installed check between them. False when interrupted (at once
// when the scope was interrupted before).
inline bool sleep_unless_interrupted(std::chrono::nanoseconds d) {
    if (!InterruptScope::installed()) {
        std::this_thread::sleep_for(d);
        return true;
    }
    if (InterruptScope::pending()) return false;
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        InterruptScope::unlocked(
            [&] { std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, kInterruptSlice)); });
        if (InterruptScope::poll()) return false;
    }
}

}  // namespace kelvane
