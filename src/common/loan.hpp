// Lending: a core call that waits between steps on something that needs nothing of its object lends the
// caller's claim on the object back for that wait, so that other threads' calls on it (a disconnect, a
// control loop's cycle) run meanwhile, and takes it back after.
#pragma once

namespace kelvane {

// The caller's claim on the object a core call runs on (a binding's borrow). After a wait with it lent, the
// call finds the object as those other calls left it.
class Loan {
  public:
    virtual void lend() = 0;
    // False when the caller wants out instead (interrupted, or it cannot wait): the call then ends at once and
    // touches the object no more.
    virtual bool take_back() = 0;

  protected:
    ~Loan() = default;
};

// Runs `wait` with `loan` (when there is one) lent meanwhile; false when it could not be taken back.
template <class Wait>
bool while_lent(Loan* loan, Wait&& wait) {
    if (loan == nullptr) {
        wait();
        return true;
    }
    loan->lend();
    wait();
    return loan->take_back();
}

}  // namespace kelvane
