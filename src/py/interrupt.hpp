// House binding layer: while a call blocks in the core, other Python threads run and the interpreter's
// signal handlers (Ctrl-C) still run on the caller's thread.
#pragma once

#include "common/interrupt.hpp"
#include "common/loan.hpp"
#include "py/core.hpp"
#include "py/types.hpp"

namespace kelvane::py {

// Keep one for the length of a call that may wait. The core's waits give up the interpreter lock while they
// sleep (a short spin before keeps it) and take it back between slices to run the signal handlers. When a
// handler raises (KeyboardInterrupt for Ctrl-C), the waits end early and `raised()` is true: the exception
// is set and the call returns null at once, discarding whatever the core gave back.
//
// Python objects are touched only with the lock held, so a call keeps its borrows across the sleep: another
// thread that uses the same object in a conflicting way waits its turn (see Borrow), unless the call lends
// its borrow for the sleep (BorrowLoan). The thread's record notes while the lock is given up: a thread
// the interpreter ends at exit as it takes the lock back is unwound from here without it.
class SignalWait {
  public:
    SignalWait() : scope_(&run_handlers, &kInterpreterLock) {}
    bool raised() const { return scope_.interrupted(); }

  private:
    // The core runs this with the interpreter lock held, on the caller's thread.
    static bool run_handlers() { return PyErr_CheckSignals() != 0; }
    static void* release_lock() {
        borrow_detail::this_thread.lock_given_up = true;
        return PyEval_SaveThread();
    }
    static void reacquire_lock(void* state) {
        PyEval_RestoreThread(static_cast<PyThreadState*>(state));
        borrow_detail::this_thread.lock_given_up = false;
    }
    static constexpr LockHooks kInterpreterLock{&release_lock, &reacquire_lock};
    InterruptScope scope_;
};

// A borrow as a core call's loan: lent for each wait between its steps, taken back after it (waiting its
// turn; false with the error set once Ctrl-C ended that wait, or when this thread cannot wait).
class BorrowLoan final : public Loan {
  public:
    explicit BorrowLoan(Borrow& borrow) : borrow_(borrow) {}
    void lend() override { borrow_.lend(); }
    bool take_back() override { return borrow_.take_back(); }

  private:
    Borrow& borrow_;
};

}  // namespace kelvane::py
