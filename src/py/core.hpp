// House binding layer, part 1: the Python include, owned references, error and note helpers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace kelvane::py {

// An owned (strong) reference. Null means "a Python error is set" wherever a
// function returns one.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// Adds "while processing '{name}'" to the pending exception (argument and attribute
// conversions of the whole module carry it). Keeps the exception's type and message.
void note_argument(std::string_view name);

// Adds an arbitrary note to the pending exception.
void add_note(std::string_view note);

// Sets `type` with `message`; returns nullptr / false for tail calls.
std::nullptr_t raise(PyObject* type, std::string_view message);

// TypeError "'{type(obj).__qualname__}' object is not an instance of '{cls}'" or, for None,
// "'None' is not an instance of '{cls}'".
std::nullptr_t raise_not_instance(PyObject* obj, std::string_view cls);

// The class's __qualname__ as UTF-8 ("int", "Command.FrcAbort").
std::string qualname_of(PyTypeObject* type);

// UTF-8 text of a str object; nullopt with the interpreter's error set otherwise.
bool utf8_of(PyObject* str, std::string& out);

inline PyObject* new_str(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace kelvane::py
