// House binding layer, part 3: the type builder.
#include "py/types.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/interrupt.hpp"

namespace kelvane::py {

namespace borrow_detail {

namespace {

// One thread waiting for a turn on one object; it lives on that thread's stack.
struct Waiter {
    Waiter(BorrowFlag& f, bool x) : flag(&f), exclusive(x) {}
    BorrowFlag* flag;
    bool exclusive;
    bool granted = false;
    bool linked = false;
    std::condition_variable cv;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

// Every waiter of the process, in arrival order. Never destroyed: a daemon thread may still wait on it while
// the process exits.
struct Turns {
    std::mutex mutex;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;

    void append(Waiter& w) {
        w.prev = tail;
        w.next = nullptr;
        (tail != nullptr ? tail->next : head) = &w;
        tail = &w;
        w.linked = true;
    }
    void remove(Waiter& w) {
        if (!w.linked) return;
        (w.prev != nullptr ? w.prev->next : head) = w.next;
        (w.next != nullptr ? w.next->prev : tail) = w.prev;
        w.linked = false;
    }

    // Gives `flag` to its waiters that can have it now, oldest first: one exclusive user, or the shared
    // users queued before the next exclusive one. Interpreter lock and mutex held.
    void grant(BorrowFlag& flag) {
        bool remaining = false;
        for (Waiter* w = head; w != nullptr;) {
            Waiter* next = w->next;
            if (w->flag == &flag) {
                const bool can = w->exclusive ? (flag & (kExclusive | kSharedCount)) == 0 : (flag & kExclusive) == 0;
                if (!can) {
                    remaining = true;
                    break;
                }
                flag = w->exclusive ? (flag | kExclusive) : flag + 1;
                remove(*w);
                w->granted = true;
                w->cv.notify_one();
            }
            w = next;
        }
        if (!remaining) flag &= ~kQueued;
    }
};
Turns& turns() {
    static Turns* const t = new Turns;
    return *t;
}

// Takes the waiter out of the queue however its wait ends, a thread ended at exit included (the flags are
// then left alone: the lock is not held).
struct Queued {
    Turns& turns;
    Waiter& waiter;
    ~Queued() {
        std::lock_guard lock(turns.mutex);
        turns.remove(waiter);
    }
};

bool raise_borrowed(bool exclusive) {
    raise(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
    return false;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

bool take_slow(BorrowFlag& flag, bool exclusive) {
    ThreadRecord& record = this_thread;
    if (const Borrow* mine = Borrow::held_here(flag)) {
        // A re-entrant read goes ahead even of a queued writer: the reader's own call holds the object.
        if (!exclusive && !mine->exclusive()) {
            ++flag;
            return true;
        }
    } else if (record.innermost == nullptr && !record.queued) {
        Turns& t = turns();
        Waiter w(flag, exclusive);
        bool granted;
        bool granted_never = false;
        {
            std::lock_guard lock(t.mutex);
            t.append(w);
            flag |= kQueued;
            t.grant(flag);  // free already when only the queue stood in the way
            granted = w.granted;
            // At exit the interpreter has stopped every other thread for good, inside whatever call it was
            // in: a turn held by one of them never comes (a finalizer that cleans up by calling it).
            if (!granted && interpreter_finalizing()) {
                t.remove(w);
                t.grant(flag);  // drops the queued mark when nobody else waits
                granted_never = true;
            }
        }
        if (granted_never) return raise_borrowed(exclusive);
        const Queued queued{t, w};
        record.queued = true;
        while (!granted) {
            record.lock_given_up = true;
            PyThreadState* state = PyEval_SaveThread();
            {
                std::unique_lock lock(t.mutex);
                w.cv.wait_for(lock, kInterruptSlice, [&] { return w.granted; });
            }
            // The mutex is let go first: a thread holding the interpreter lock may be handing on, to this
            // thread too while it waits for the lock.
            PyEval_RestoreThread(state);
            record.lock_given_up = false;
            {
                std::lock_guard lock(t.mutex);
                granted = w.granted;
            }
            // The handlers run as the interrupt checks of the core's waits run them: this call's scope is
            // not theirs, and a wait of theirs that ends in an exception they catch leaves it as it was.
            if (!granted && InterruptScope::outside([] { return PyErr_CheckSignals(); }) != 0) {
                record.queued = false;
                std::lock_guard lock(t.mutex);
                if (w.granted) {  // while a handler let the lock go: hand it on again
                    flag = exclusive ? (flag & ~kExclusive) : flag - 1;
                } else {
                    t.remove(w);
                }
                t.grant(flag);
                return false;
            }
        }
        record.queued = false;
        return true;
    }
    return raise_borrowed(exclusive);
}

void hand_on(BorrowFlag& flag) {
    Turns& t = turns();
    std::lock_guard lock(t.mutex);
    t.grant(flag);
}

}  // namespace borrow_detail

const char* persist(std::string s) {
    static std::deque<std::string> arena;
    arena.push_back(std::move(s));
    return arena.back().c_str();
}

namespace {

std::string doc_text(const std::string& signature, const std::string& doc) {
    if (signature.empty()) return doc;
    return signature + "\n--\n\n" + doc;
}

}  // namespace

PyTypeObject* build_type(TypeSpec spec) {
    std::vector<PyType_Slot> slots = spec.slots;
    const std::string doc = doc_text(spec.signature, spec.doc);
    if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(persist(doc))});
    if (!spec.getset.empty()) {
        auto* defs = new PyGetSetDef[spec.getset.size() + 1]();
        std::copy(spec.getset.begin(), spec.getset.end(), defs);
        slots.push_back({Py_tp_getset, defs});
    }
    if (!spec.methods.empty()) {
        auto* defs = new PyMethodDef[spec.methods.size() + 1]();
        std::copy(spec.methods.begin(), spec.methods.end(), defs);
        slots.push_back({Py_tp_methods, defs});
    }
    slots.push_back({0, nullptr});

    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (spec.base_type) flags |= Py_TPFLAGS_BASETYPE;
    if (!spec.instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

    PyType_Spec ts{};
    ts.name = persist("builtins." + spec.name);
    ts.basicsize = static_cast<int>(spec.basicsize);
    ts.itemsize = 0;
    ts.flags = flags;
    auto* slot_array = new PyType_Slot[slots.size()];
    std::copy(slots.begin(), slots.end(), slot_array);
    ts.slots = slot_array;

    PyObject* bases = nullptr;
    if (spec.base != nullptr) {
        bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(spec.base));
        if (bases == nullptr) return nullptr;
    }
    PyObject* type = PyType_FromSpecWithBases(&ts, bases);
    Py_XDECREF(bases);
    if (type == nullptr) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(type);

    // Immutable types refuse attribute writes from Python; we finish them from here.
    PyObject* dict = t->tp_dict;
    if (!spec.qualname.empty() && spec.qualname != spec.name) {
        Ref q = Ref::steal(new_str(spec.qualname));
        if (!q) return nullptr;
        auto* ht = reinterpret_cast<PyHeapTypeObject*>(t);
        Py_SETREF(ht->ht_qualname, q.release());
    }
    if (spec.doc.empty() || spec.doc_none) {
        if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0) {
            Py_DECREF(type);
            return nullptr;
        }
    }
    PyType_Modified(t);
    return t;
}

bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value) {
    if (PyDict_SetItemString(type->tp_dict, name, value) < 0) return false;
    PyType_Modified(type);
    return true;
}

PyMethodDef method(const char* name, PyCFunction fn, int flags, std::string signature, std::string doc) {
    std::string text;
    if (!signature.empty()) text = signature + "\n--\n\n";
    text += doc;
    return PyMethodDef{persist(name), fn, flags, text.empty() ? nullptr : persist(text)};
}

}  // namespace kelvane::py
