// How long a waiting thread looks for what it awaits before it goes to sleep, learnt from its own waits.
#pragma once

#include <algorithm>
#include <chrono>

#include <sched.h>

namespace kelvane {

// Being put to sleep and woken again costs tens of microseconds on a virtual machine (a halted CPU has to
// be woken), more than a whole loopback exchange with a fast controller. A wait that tends to end sooner
// than that is cheaper spent looking. The budget follows the waits: one that ended after the spin but
// within kMax doubles it (from kFirst), one that outlasted kMax halves it, and below kFirst it is nothing.
// So an idle thread, or one waiting on a peer that answers in milliseconds, stops spinning after a few
// waits and costs no CPU, and one that spins finds out as soon as its waits grow long.
class SpinBudget {
  public:
    using ns = std::chrono::nanoseconds;
    static constexpr ns kMax{200'000};
    static constexpr ns kFirst{10'000};

    ns budget() const { return budget_; }

    // A wait that was not over at once has ended after `waited` in all, spin included.
    void learn(ns waited) {
        if (waited <= budget_) return;  // the spin caught it
        if (waited <= kMax) {
            budget_ = std::clamp(budget_ * 2, kFirst, kMax);
        } else {
            budget_ /= 2;
            if (budget_ < kFirst) budget_ = ns(0);
        }
    }

  private:
    ns budget_{0};
};

// The budget of the calling thread's waits on handles: one per thread, since it is the thread's own
// pattern of waiting that it learns.
inline SpinBudget& thread_spin_budget() {
    thread_local SpinBudget budget;
    return budget;
}

// A pause inside a spin loop: lets a hyper-threaded sibling have the core's pipeline meanwhile.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Between the looks of a spin: a thread waiting for this CPU (the very one that would end the wait, on a
// busy machine) gets it now rather than when the spin is over.
inline void spin_yield() { sched_yield(); }

}  // namespace kelvane
