// House binding layer, part 4: typed conversions between Python objects and core values.
// Conv<T>::take sets the conversion's own error; take<T>(obj, name, out) adds the note
// "while processing '{name}'" that every argument and attribute conversion carries.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/fields.hpp"
#include "common/float_text.hpp"
#include "py/types.hpp"

namespace kelvane::py {

template <class T>
struct Conv;

inline constexpr const char* kIntRange = "out of range integral type conversion attempted";

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Conv<T> {
    static bool take(PyObject* o, T& out) {
        Ref idx = Ref::steal(PyNumber_Index(o));
        if (!idx) return false;
        if constexpr (std::same_as<T, uint64_t>) {
            unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            out = static_cast<T>(v);
            return true;
        } else {
            long long v = PyLong_AsLongLong(idx.get());
            if (v == -1 && PyErr_Occurred()) return false;
            if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                (v > 0 && static_cast<unsigned long long>(v) > std::numeric_limits<T>::max())) {
                raise(PyExc_OverflowError, kIntRange);
                return false;
            }
            out = static_cast<T>(v);
            return true;
        }
    }
    static PyObject* to_py(T v) {
        if constexpr (std::is_signed_v<T>)
            return PyLong_FromLongLong(v);
        else
            return PyLong_FromUnsignedLongLong(v);
    }
};

// Booleans are strict: True, False or a NumPy boolean.
template <>
struct Conv<bool> {
    static bool take(PyObject* o, bool& out) {
        if (o == Py_True || o == Py_False) {
            out = o == Py_True;
            return true;
        }
        const std::string_view tn = Py_TYPE(o)->tp_name;
        if (tn == "numpy.bool_" || tn == "numpy.bool") {
            int r = PyObject_IsTrue(o);
            if (r < 0) return false;
            out = r != 0;
            return true;
        }
        raise_not_instance(o, "bool");
        return false;
    }
    static PyObject* to_py(bool v) { return PyBool_FromLong(v); }
};

template <>
struct Conv<double> {
    static bool take(PyObject* o, double& out) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) return false;
        out = d;
        return true;
    }
    static PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
};

// 32-bit floats: beyond the float range rounds to an infinity, never refused.
template <>
struct Conv<float> {
    static bool take(PyObject* o, float& out) {
        double d;
        if (!Conv<double>::take(o, d)) return false;
        out = json::narrow_to_f32(d);
        return true;
    }
    static PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};

template <>
struct Conv<std::string> {
    static bool take(PyObject* o, std::string& out) {
        if (!PyUnicode_Check(o)) {
            raise_not_instance(o, "str");
            return false;
        }
        return utf8_of(o, out);
    }
    static PyObject* to_py(const std::string& v) {
        return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
    }
};

template <class T>
struct Conv<std::optional<T>> {
    static bool take(PyObject* o, std::optional<T>& out) {
        if (o == Py_None) {
            out.reset();
            return true;
        }
        T v{};
        if (!Conv<T>::take(o, v)) return false;
        out = std::move(v);
        return true;
    }
    static PyObject* to_py(const std::optional<T>& v) {
        if (!v) Py_RETURN_NONE;
        return Conv<T>::to_py(*v);
    }
};

// Lists: any sequence, item by item; a str is refused rather than read letter by letter.
template <class T>
struct Conv<std::vector<T>> {
    static bool take(PyObject* o, std::vector<T>& out) {
        if (PyUnicode_Check(o)) {
            raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
            return false;
        }
        if (!PySequence_Check(o)) {
            raise_not_instance(o, "Sequence");
            return false;
        }
        Ref it = Ref::steal(PyObject_GetIter(o));
        if (!it) return false;
        std::vector<T> items;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref item = Ref::steal(raw);
            T v{};
            if (!Conv<T>::take(item.get(), v)) return false;
            items.push_back(std::move(v));
        }
        if (PyErr_Occurred()) return false;
        out = std::move(items);
        return true;
    }
    static PyObject* to_py(const std::vector<T>& v) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < v.size(); ++i) {
            PyObject* item = Conv<T>::to_py(v[i]);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    }
};

// Name shown in "not an instance of" texts for a bound class.
template <class T>
std::string class_display_name() {
    PyTypeObject* t = class_of<T>();
    if (t == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return qualname_of(t);
}

template <class U>
struct UnionPy;

// Copies the value held by an instance of T's class (subclasses included) under a shared
// borrow; anything else is refused with the "not an instance" text. The check is on the
// object's real type: isinstance() also believes a `__class__` attribute, and an object
// that merely claims the class holds no T to copy.
template <class T>
bool take_held_value(PyObject* o, T& out) {
    PyTypeObject* t = class_of<T>();
    if (t == nullptr) return false;
    if (!PyObject_TypeCheck(o, t)) {
        raise_not_instance(o, qualname_of(t));
        return false;
    }
    SharedBorrow b(borrow_flag<T>(o));
    if (!b) return false;
    out = value_of<T>(o);
    return true;
}

// Classes registered through ClassDef<T> whose objects hold T inline: instances of the
// class (subclasses included) are copied out under a shared borrow.
template <class T>
    requires HasClass<T> && (!fields::IsEnum<T>) && (!requires { UnionPy<T>::spec(); })
struct Conv<T> {
    static bool take(PyObject* o, T& out) { return take_held_value<T>(o, out); }
    static PyObject* to_py(const T& v) { return wrap_value(class_of<T>(), v); }
};

template <class T>
bool take(PyObject* o, std::string_view name, T& out) {
    if (Conv<T>::take(o, out)) return true;
    note_argument(name);
    return false;
}

template <class T>
PyObject* to_py(const T& v) {
    return Conv<T>::to_py(v);
}

}  // namespace kelvane::py
