// House binding layer: while a call blocks in the core, other Python threads run and the interpreter's
// signal handlers (Ctrl-C) still run on the caller's thread.
#pragma once

#include "common/interrupt.hpp"
#include "py/core.hpp"

namespace kelvane::py {

// Hold one for the length of a call that may wait. The core's waits give up the interpreter lock while they
// sleep (a short spin before keeps it) and take it back between slices to run the signal handlers. When a
// handler raises (KeyboardInterrupt for Ctrl-C), the waits end early and `raised()` is true: the exception
// is set and the call returns null at once, discarding whatever the core gave back.
//
// Python objects are touched only with the lock held, so a call keeps its borrows across the sleep: another
// thread that uses the same object in a conflicting way meets the borrow error, as re-entrant use would.
class SignalWait {
  public:
    SignalWait() : scope_(&run_handlers, &kInterpreterLock) {}
    bool raised() const { return scope_.interrupted(); }

  private:
    // The core runs this with the interpreter lock held, on the caller's thread.
    static bool run_handlers() { return PyErr_CheckSignals() != 0; }
    static void* release_lock() { return PyEval_SaveThread(); }
    static void reacquire_lock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }
    static constexpr LockHooks kInterpreterLock{&release_lock, &reacquire_lock};
    InterruptScope scope_;
};

}  // namespace kelvane::py
