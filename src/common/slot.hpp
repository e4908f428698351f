// Once-settable result slot shared by an I/O thread and its waiters, and the time-out arithmetic of waits.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "common/interrupt.hpp"
#include "common/spin.hpp"
#include "common/time_util.hpp"

namespace kelvane {

// A non-negative span of time: whole seconds plus nanoseconds (0 to 999,999,999).
struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;

    double as_seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) * 1e-9; }
    bool is_zero() const { return secs == 0 && nanos == 0; }
    friend bool operator==(const Duration&, const Duration&) = default;
};

// Seconds as given by callers, rounded to the nearest nanosecond (halves away from zero). Negative values,
// NaN, infinities and 2^64 seconds or more cannot be held and give nothing; callers decide whether that
// means "no limit" or a refusal. Exact: the double is split into its integer mantissa and binary exponent,
// so no rounding happens before the final one.
inline std::optional<Duration> duration_from_secs(double secs) {
    if (!(secs >= 0.0) || !std::isfinite(secs) || secs >= 18446744073709551616.0) return std::nullopt;
    if (secs == 0.0) return Duration{};
    int exp = 0;
    const double frac = std::frexp(secs, &exp);  // secs = frac * 2^exp, 0.5 <= frac < 1
    const auto mant = static_cast<uint64_t>(std::ldexp(frac, 53));
    exp -= 53;  // secs = mant * 2^exp exactly
    if (exp >= 0) {
        // Integral and below 2^64 (checked above), so the shift cannot overflow.
        return Duration{mant << exp, 0};
    }
    const int shift = -exp;
    if (shift >= 120) return Duration{};  // below 2^-67 s: rounds to zero nanoseconds
    using u128 = unsigned __int128;
    const u128 scaled = static_cast<u128>(mant) * 1000000000u;  // nanoseconds * 2^shift
    u128 ns = scaled >> shift;
    const u128 rest = scaled - (ns << shift);
    if (rest >= (static_cast<u128>(1) << (shift - 1))) ++ns;
    return Duration{static_cast<uint64_t>(ns / 1000000000u), static_cast<uint32_t>(ns % 1000000000u)};
}

using Clock = std::chrono::steady_clock;
// An absolute point on the monotonic clock; empty means "wait without limit".
using Deadline = std::optional<Clock::time_point>;

// Now plus the duration, saturating: a sum beyond the clock's range means no deadline.
inline Deadline deadline_after(std::optional<Duration> timeout) {
    if (!timeout) return std::nullopt;
    static_assert(std::is_same_v<Clock::period, std::nano>, "deadlines count nanoseconds");
    const Clock::time_point now = Clock::now();
    const int64_t room = (Clock::time_point::max() - now).count();
    constexpr uint64_t kNs = 1000000000u;
    if (timeout->secs > static_cast<uint64_t>(room) / kNs) return std::nullopt;
    const uint64_t total = timeout->secs * kNs + timeout->nanos;
    if (total > static_cast<uint64_t>(room)) return std::nullopt;
    return now + Clock::duration(static_cast<int64_t>(total));
}

// The one conversion of a caller's time-out in seconds into a deadline: negative, NaN, infinite or
// 2^64 seconds or more mean no limit.
inline Deadline deadline_from_secs(double secs) {
    return deadline_after(duration_from_secs(secs));
}

namespace slot_detail {

// Sleeps while `*word` still holds `expected`, until woken or until `until` on the monotonic clock (the
// clock behind Clock); without `until`, until woken. Spurious returns are fine: callers look again.
inline void futex_wait(const std::atomic<uint32_t>& word, uint32_t expected, const Clock::time_point* until) {
    static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    timespec ts{};
    const timespec* limit = nullptr;
    if (until) {
        const auto ns = until->time_since_epoch().count();
        if (ns <= 0) return;
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        limit = &ts;
    }
    // The bitset form takes an absolute time on CLOCK_MONOTONIC, so a wait that is woken early and
    // repeated never stretches past the deadline.
    (void)::syscall(SYS_futex, const_cast<std::atomic<uint32_t>*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                    expected, limit, nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void futex_wake_all(std::atomic<uint32_t>& word) {
    (void)::syscall(SYS_futex, &word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, std::numeric_limits<int>::max(), nullptr,
                    nullptr, 0);
}

}  // namespace slot_detail

// A result that is settled at most once, by any thread, and read any number of times by any thread.
// Three settled states: a value, an error (both stamped with the wall-clock time of settling), or
// "unanswered", a mark for a request that got an answer that was not its own. The first settlement is
// final; reading copies and never empties. Settled content is never written again, so readers may keep a
// pointer to it for as long as they hold the slot.
//
// Waiters sleep on one futex word: settling costs a single wake-up call, and none at all when nobody
// sleeps on the slot.
template <class T, class E>
class Slot {
  public:
    struct Value {
        T value;
        HostTime settled_at;
    };
    struct Error {
        E error;
        HostTime settled_at;
    };
    struct Unanswered {};
    using Outcome = std::variant<Value, Error, Unanswered>;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Returns true when this call settled the slot, false when it was settled already (the given
    // outcome is dropped). Either way the slot reads as settled when this returns.
    bool settle(Outcome outcome) {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) {
            // Another settle won; it may still be storing its outcome, a matter of a few instructions.
            while (!is_set()) std::this_thread::yield();
            return false;
        }
        outcome_.emplace(std::move(outcome));
        const uint32_t before = word_.exchange(kSet, std::memory_order_acq_rel);
        if (before & kSleepers) slot_detail::futex_wake_all(word_);
        return true;
    }
    bool settle_value(T value, HostTime at = host_now()) { return settle(Value{std::move(value), at}); }
    bool settle_error(E error, HostTime at = host_now()) { return settle(Error{std::move(error), at}); }
    bool settle_unanswered() { return settle(Unanswered{}); }

    bool is_set() const { return (word_.load(std::memory_order_acquire) & kSet) != 0; }

    // The settled outcome, or null while the slot is empty.
    const Outcome* peek() const { return is_set() ? &*outcome_ : nullptr; }

    // Wall-clock time of settling; none while empty and for the unanswered mark.
    std::optional<HostTime> settled_at() const {
        const Outcome* o = peek();
        if (!o) return std::nullopt;
        if (auto* v = std::get_if<Value>(o)) return v->settled_at;
        if (auto* e = std::get_if<Error>(o)) return e->settled_at;
        return std::nullopt;
    }

    // Blocks until the slot is settled or the deadline passes. A wake-up that finds the slot still empty
    // goes back to waiting; only the deadline ends an unsettled wait. Returns the outcome, or null when
    // the deadline passed first (an already-passed deadline gives null at once on an empty slot), or when
    // the thread's interrupt check ended the wait. With a check installed the sleep is cut into slices
    // of at most kInterruptSlice, the check run between them.
    //
    // Before it sleeps the wait looks at the slot in a loop for as long as this thread's spin budget says
    // (see SpinBudget), which learns from how long the wait took.
    const Outcome* wait_until(Deadline deadline) const {
        if (const Outcome* o = peek()) return o;
        const bool sliced = InterruptScope::installed();
        if (sliced && InterruptScope::pending()) return nullptr;
        const Clock::time_point start = Clock::now();
        if (deadline && start >= *deadline) return nullptr;
        SpinBudget& spin = thread_spin_budget();
        const Outcome* o = spin_until(start, deadline, spin.budget());
        if (!o) o = sleep_until(deadline, sliced);
        spin.learn(Clock::now() - start);
        return o;
    }

  private:
    static constexpr uint32_t kSet = 1;
    static constexpr uint32_t kSleepers = 2;

    const Outcome* spin_until(Clock::time_point start, Deadline deadline, SpinBudget::ns budget) const {
        if (budget.count() <= 0) return nullptr;
        Clock::time_point end = start + budget;
        if (deadline && *deadline < end) end = *deadline;
        do {
            for (int i = 0; i < 16; ++i) {
                if (const Outcome* o = peek()) return o;
                spin_pause();
            }
            spin_yield();
        } while (Clock::now() < end);
        return nullptr;
    }

    const Outcome* sleep_until(Deadline deadline, bool sliced) const {
        for (;;) {
            if (const Outcome* o = peek()) return o;
            if (sliced && InterruptScope::pending()) return nullptr;
            std::optional<Clock::time_point> until = deadline;
            if (until || sliced) {
                const Clock::time_point now = Clock::now();
                if (deadline && now >= *deadline) return nullptr;
                if (sliced && (!until || now + kInterruptSlice < *until)) until = now + kInterruptSlice;
            }
            // The spin above keeps the caller's lock; the sleep gives it up.
            InterruptScope::unlocked([&] { sleep_unless_settled(until ? &*until : nullptr); });
            if (sliced && !is_set() && InterruptScope::poll()) return peek();
        }
    }

    // One sleep on the word, announced first so the settle that follows wakes it.
    void sleep_unless_settled(const Clock::time_point* until) const {
        uint32_t w = word_.load(std::memory_order_acquire);
        if (w & kSet) return;
        if (!(w & kSleepers)) {
            if (!word_.compare_exchange_strong(w, w | kSleepers, std::memory_order_acq_rel)) return;  // look again
            w |= kSleepers;
        }
        slot_detail::futex_wait(word_, w, until);
    }

    mutable std::atomic<uint32_t> word_{0};  // kSet once the outcome is readable; kSleepers once a waiter may sleep
    std::atomic<bool> claimed_{false};       // taken by the first settle
    std::optional<Outcome> outcome_;
};

}  // namespace kelvane
