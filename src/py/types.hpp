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

// A Python object holding one core value inline. `borrow` counts shared borrows
// (> 0) or marks an exclusive one (-1). Borrows are taken and given back only with the
// interpreter lock held; a call that gives the lock up while it blocks keeps its
// borrow, so another thread's conflicting use meets the same error as re-entrant use.
template <class T>
struct Object {
    PyObject_HEAD
    T value;
    int32_t borrow;
};

template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->value;
}

// RAII borrows with the binding texts "Already mutably borrowed" / "Already borrowed".
class SharedBorrow {
public:
    explicit SharedBorrow(int32_t& flag) : flag_(flag) {
        ok_ = flag_ >= 0;
        if (ok_)
            ++flag_;
        else
            raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~SharedBorrow() {
        if (ok_) --flag_;
    }
    explicit operator bool() const { return ok_; }

private:
    int32_t& flag_;
    bool ok_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(int32_t& flag) : flag_(flag) {
        ok_ = flag_ == 0;
        if (ok_)
            flag_ = -1;
        else
            raise(PyExc_RuntimeError, "Already borrowed");
    }
    ~ExclusiveBorrow() {
        if (ok_) flag_ = 0;
    }
    explicit operator bool() const { return ok_; }

private:
    int32_t& flag_;
    bool ok_;
};

template <class T>
int32_t& borrow_flag(PyObject* self) {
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
