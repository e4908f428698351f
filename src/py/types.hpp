// House binding layer, part 3: the type builder, the object layout that holds a core
// value inline, borrow checks, and the per-process class registry.
#pragma once

#include <cstdint>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "py/core.hpp"

namespace kelvane::py {

// Interned C strings that live for the process: heap types keep raw pointers to
// their names, member names and docs, and classes are never destroyed.
const char* persist(std::string s);

// What a Python object's borrows stand at: the number of shared borrows, or kExclusive for an exclusive
// one, and kQueued while some thread waits for a turn on it. Borrows are taken and given back only with the
// interpreter lock held.
using BorrowFlag = uint32_t;
inline constexpr BorrowFlag kExclusive = 0x8000'0000u;
inline constexpr BorrowFlag kQueued = 0x4000'0000u;
inline constexpr BorrowFlag kSharedCount = kQueued - 1;

// A Python object holding one core value inline.
//
// A call that meets another thread's conflicting borrow waits its turn; turns go in arrival order, and a
// give-back hands the object on to the waiters before the giving thread can take it again. A call never
// waits while its own thread holds a borrow (a signal handler or finalizer run inside a call, any nesting):
// the borrow it holds could be what the other thread waits for, so it raises the borrow error at once. Nor
// does a call wait while the interpreter finalizes: the other threads are stopped for good by then.
template <class T>
struct Object {
    PyObject_HEAD
    T value;
    BorrowFlag borrow;
};

template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->value;
}

class Borrow;

namespace borrow_detail {

// What one thread holds: its borrows, innermost first; whether it waits for a turn (a signal handler run
// meanwhile must not wait as well); and whether it has the interpreter lock given up for a wait. A thread
// that the interpreter ends at exit while it takes the lock back is unwound without the lock: its
// give-backs must then leave the flags alone.
struct ThreadRecord {
    Borrow* innermost = nullptr;
    bool queued = false;
    bool lock_given_up = false;
};
// Every call reaches it twice: the initial-exec model makes that a plain load instead of a call into the
// dynamic loader. It is a few bytes of the loader's reserve for modules loaded later.
[[gnu::tls_model("initial-exec")]] inline thread_local ThreadRecord this_thread;

// The conflict path: a re-entrant shared borrow is taken at once; otherwise raises the borrow error when
// this thread holds any borrow or waits already, or when the interpreter is finalizing and the object is not
// free, else queues for a turn and takes it. False with the Python error set.
bool take_slow(BorrowFlag& flag, bool exclusive);
// Hands `flag`, just given back, on to the threads queued for it, in arrival order.
void hand_on(BorrowFlag& flag);

}  // namespace borrow_detail

// An RAII borrow. The constructor takes it (or sets the error: test with operator bool); the destructor
// gives it back. lend()/take_back() let a call that waits between steps on something else let other
// threads' calls run meanwhile.
class Borrow {
  public:
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { lend(); }
    explicit operator bool() const { return held_; }

    // Gives the borrow back until take_back().
    void lend() {
        if (!held_) return;
        held_ = false;
        auto& record = borrow_detail::this_thread;
        unlink(record);
        if (record.lock_given_up) return;
        if (exclusive_)
            flag_ &= ~kExclusive;
        else
            --flag_;
        if ((flag_ & kQueued) != 0) borrow_detail::hand_on(flag_);
    }
    // Takes it again, queued behind the threads already waiting; false with the Python error set (Ctrl-C,
    // or this thread holds another borrow and cannot wait).
    bool take_back() {
        if (!held_) take();
        return held_;
    }
    // The borrow of `flag` this thread holds, if any (exclusive() tells which kind).
    static const Borrow* held_here(const BorrowFlag& flag) {
        for (Borrow* b = borrow_detail::this_thread.innermost; b != nullptr; b = b->outer_)
            if (&b->flag_ == &flag) return b;
        return nullptr;
    }
    bool exclusive() const { return exclusive_; }

  protected:
    Borrow(BorrowFlag& flag, bool exclusive) : flag_(flag), exclusive_(exclusive) { take(); }

  private:
    void take() {
        // Free, and nobody queued: no lock, no system call.
        if (exclusive_ ? flag_ == 0 : flag_ < kQueued) {
            if (exclusive_)
                flag_ = kExclusive;
            else
                ++flag_;
        } else if (!borrow_detail::take_slow(flag_, exclusive_)) {
            return;
        }
        held_ = true;
        auto& record = borrow_detail::this_thread;
        outer_ = record.innermost;
        record.innermost = this;
    }
    void unlink(borrow_detail::ThreadRecord& record) {
        if (record.innermost == this) {
            record.innermost = outer_;
            return;
        }
        for (Borrow* b = record.innermost; b != nullptr; b = b->outer_) {
            if (b->outer_ == this) {
                b->outer_ = outer_;
                return;
            }
        }
    }

    BorrowFlag& flag_;
    Borrow* outer_ = nullptr;
    const bool exclusive_;
    bool held_ = false;
};

// "Already mutably borrowed" when it cannot be had.
class SharedBorrow : public Borrow {
  public:
    explicit SharedBorrow(BorrowFlag& flag) : Borrow(flag, false) {}
};

// "Already borrowed" when it cannot be had.
class ExclusiveBorrow : public Borrow {
  public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : Borrow(flag, true) {}
};

template <class T>
BorrowFlag& borrow_flag(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->borrow;
}

// Allocates an instance of `type` and moves `v` into it. New reference or nullptr.
template <class T>
PyObject* wrap_value(PyTypeObject* type, T v) {
    if (type == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* o = reinterpret_cast<Object<T>*>(self);
    new (&o->value) T(std::move(v));
    o->borrow = 0;
    return self;
}

template <class T>
void dealloc_value(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Object<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// Describes one final heap class. Its tp_name is "builtins.<name>", so __module__ reads
// "builtins" and __name__ is `name`.
struct TypeSpec {
    std::string name;
    std::string qualname;       // defaults to `name`
    std::string signature;      // "Name(args)" published as __text_signature__; empty: none
    std::string doc;            // further documentation; empty with a signature: __doc__ is None
    bool doc_none = false;      // force __doc__ None even without a signature
    Py_ssize_t basicsize = sizeof(PyObject);
    bool base_type = false;     // may be subclassed (only union bases)
    bool instantiable = false;  // has a tp_new (given in slots)
    PyTypeObject* base = nullptr;
    std::vector<PyType_Slot> slots;
    std::vector<PyGetSetDef> getset;
    std::vector<PyMethodDef> methods;
};

// Creates the class. New reference or nullptr with the Python error set.
PyTypeObject* build_type(TypeSpec spec);

// Sets a class attribute after creation (variant classes, enumeration members).
bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value);

// Per-process class registry. Each bound type T specialises ClassDef<T> with
// `static PyTypeObject* build();` (declared in a header visible to every user);
// class_of<T>() builds it on first use and keeps it for the life of the process.
template <class T>
struct ClassDef;

template <class T>
PyTypeObject* class_of() {
    static PyTypeObject* cached = nullptr;
    if (cached == nullptr) cached = ClassDef<T>::build();
    return cached;
}

template <class T>
concept HasClass = requires { ClassDef<T>::build(); };

// Declares that T's class is built by a `ClassDef<T>::build()` defined in a binding file.
#define KV_DECLARE_CLASS(T)           \
    template <>                       \
    struct ClassDef<T> {              \
        static PyTypeObject* build(); \
    };

// A METH_VARARGS | METH_KEYWORDS function in the PyCFunction slot of a method table.
template <class F>
PyCFunction varargs(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

// Method-definition helpers with text signatures: "name($self, a, b)\n--\n\n".
PyMethodDef method(const char* name, PyCFunction fn, int flags, std::string signature, std::string doc = {});

}  // namespace kelvane::py
