// Once-settable result slot shared by an I/O thread and its waiters, and the time-out arithmetic of waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/interrupt.hpp"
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

// A result that is settled at most once, by any thread, and read any number of times by any thread.
// Three settled states: a value, an error (both stamped with the wall-clock time of settling), or
// "unanswered", a mark for a request that got an answer that was not its own. The first settlement is
// final; reading copies and never empties. Settled content is never written again, so readers may keep a
// pointer to it for as long as they hold the slot.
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
    // outcome is dropped). Wakes every waiter either way.
    bool settle(Outcome outcome) {
        bool won = false;
        {
            std::lock_guard lock(mutex_);
            if (!set_.load(std::memory_order_relaxed)) {
                outcome_.emplace(std::move(outcome));
                set_.store(true, std::memory_order_release);
                won = true;
            }
        }
        cv_.notify_all();
        return won;
    }
    bool settle_value(T value, HostTime at = host_now()) { return settle(Value{std::move(value), at}); }
    bool settle_error(E error, HostTime at = host_now()) { return settle(Error{std::move(error), at}); }
    bool settle_unanswered() { return settle(Unanswered{}); }

    bool is_set() const { return set_.load(std::memory_order_acquire); }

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
    // the thread's interrupt check ended the wait.
    const Outcome* wait_until(Deadline deadline) const {
        if (const Outcome* o = peek()) return o;
        std::unique_lock lock(mutex_);
        auto settled = [this] { return set_.load(std::memory_order_relaxed); };
        if (!interruptible_wait(cv_, lock, deadline, settled)) return nullptr;
        return &*outcome_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::atomic<bool> set_{false};
    std::optional<Outcome> outcome_;
};

}  // namespace kelvane
