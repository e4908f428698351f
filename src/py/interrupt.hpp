// House binding layer: lets the core's long waits run the interpreter's signal handlers (Ctrl-C) while a
// call blocks holding the interpreter lock.
#pragma once

#include "common/interrupt.hpp"
#include "py/core.hpp"

namespace kelvane::py {

// Hold one for the length of a call that may wait. When a signal handler raises (KeyboardInterrupt for
// Ctrl-C), the waits end early and `raised()` is true: the exception is set and the call returns null at
// once, discarding whatever the core gave back.
class SignalWait {
  public:
    SignalWait() : scope_(&run_handlers) {}
    bool raised() const { return scope_.interrupted(); }

  private:
    // The core runs this with the interpreter lock held, on the caller's thread.
    static bool run_handlers() { return PyErr_CheckSignals() != 0; }
    InterruptScope scope_;
};

}  // namespace kelvane::py
