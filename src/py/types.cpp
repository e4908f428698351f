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

// Waiters sleep on one process-wide condition; every give-back while some thread waits moves the
// generation on, so a waiter that read it before it let the interpreter lock go misses no give-back.
// Never destroyed: a daemon thread may still sleep on it while the process exits.
struct Turns {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t generation = 0;
};
Turns& turns() {
    static Turns* const t = new Turns;
    return *t;
}

// Counts this thread among the waiters for as long as it waits, however the wait ends.
struct Waiting {
    Waiting() { waiting.fetch_add(1); }
    ~Waiting() { waiting.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

}  // namespace

bool take_slow(int32_t& flag, bool exclusive) {
    if (Borrow::held_here(flag)) {
        raise(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
        return false;
    }
    Turns& t = turns();
    const Waiting counted;
    for (;;) {
        if (exclusive ? flag == 0 : flag >= 0) {
            flag = exclusive ? -1 : flag + 1;
            return true;
        }
        // Read with the interpreter lock held: a give-back comes only after this, and moves it on.
        uint64_t seen;
        {
            std::lock_guard lock(t.mutex);
            seen = t.generation;
        }
        this_thread.lock_given_up = true;
        PyThreadState* state = PyEval_SaveThread();
        {
            std::unique_lock lock(t.mutex);
            t.cv.wait_for(lock, kInterruptSlice, [&] { return t.generation != seen; });
        }
        // The mutex is let go first: a thread holding the interpreter lock may be giving back.
        PyEval_RestoreThread(state);
        this_thread.lock_given_up = false;
        if (PyErr_CheckSignals() != 0) return false;
    }
}

void wake_waiting() {
    Turns& t = turns();
    {
        std::lock_guard lock(t.mutex);
        ++t.generation;
    }
    t.cv.notify_all();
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
