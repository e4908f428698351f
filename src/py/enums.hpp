// House binding layer, part 5: enumeration classes built from an enumeration table.
// Final classes without a constructor, one shared object per member (class attributes),
// int() gives the code, repr() "Class.Member"; no __index__, so members never pass as ints.
#pragma once

#include <string>
#include <vector>

#include "common/fields.hpp"
#include "py/convert.hpp"

namespace kelvane::py {

struct EnumOptions {
    // str(member): the repr text ("Class.Member") or the bare member name.
    enum class Str { Repr, Name } str = Str::Repr;
    // Identity: equality and hash by identity. CodeAndInt: == / != by code against members
    // and ints, every other comparison declined, and no hash.
    enum class Eq { Identity, CodeAndInt } eq = Eq::Identity;
    std::string doc;
};

// Specialise with `static EnumOptions options();` to bind an enumeration with a table.
template <class E>
struct EnumPy;

namespace detail {

template <class E>
std::vector<PyObject*>& enum_members() {
    static std::vector<PyObject*> members;
    return members;
}

template <class E>
std::string enum_repr_text(E v) {
    const auto* m = fields::enum_member(v);
    return std::string(fields::Enum<E>::name) + "." + std::string(m ? m->py_name : "?");
}

template <class E>
PyObject* enum_repr(PyObject* self) {
    return new_str(enum_repr_text(value_of<E>(self)));
}

template <class E>
PyObject* enum_str_name(PyObject* self) {
    const auto* m = fields::enum_member(value_of<E>(self));
    return new_str(m ? m->py_name : "?");
}

template <class E>
PyObject* enum_int(PyObject* self) {
    const auto* m = fields::enum_member(value_of<E>(self));
    return PyLong_FromLongLong(m ? m->code : 0);
}

template <class E>
PyObject* enum_richcompare_code(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const auto* m = fields::enum_member(value_of<E>(self));
    long long mine = m ? m->code : 0;
    long long theirs;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        const auto* o = fields::enum_member(value_of<E>(other));
        theirs = o ? o->code : 0;
    } else if (PyLong_Check(other)) {
        int overflow = 0;
        theirs = PyLong_AsLongLongAndOverflow(other, &overflow);
        if (theirs == -1 && PyErr_Occurred()) return nullptr;
        if (overflow != 0) return PyBool_FromLong(op == Py_NE);
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong((mine == theirs) == (op == Py_EQ));
}

}  // namespace detail

template <fields::IsEnum E>
PyTypeObject* build_enum(const EnumOptions& opt) {
    TypeSpec spec;
    spec.name = std::string(fields::Enum<E>::name);
    spec.doc = opt.doc;
    spec.basicsize = sizeof(Object<E>);
    spec.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<E>)},
        {Py_tp_repr, reinterpret_cast<void*>(&detail::enum_repr<E>)},
        {Py_tp_str, reinterpret_cast<void*>(opt.str == EnumOptions::Str::Name ? &detail::enum_str_name<E>
                                                                              : &detail::enum_repr<E>)},
        {Py_nb_int, reinterpret_cast<void*>(&detail::enum_int<E>)},
    };
    if (opt.eq == EnumOptions::Eq::CodeAndInt) {
        spec.slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&detail::enum_richcompare_code<E>)});
        spec.slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)});
    }
    PyTypeObject* type = build_type(std::move(spec));
    if (type == nullptr) return nullptr;
    auto& members = detail::enum_members<E>();
    members.clear();
    for (const auto& m : fields::Enum<E>::members) {
        PyObject* obj = wrap_value(type, m.value);
        if (obj == nullptr || !set_class_attr(type, persist(std::string(m.py_name)), obj)) {
            Py_XDECREF(obj);
            Py_DECREF(type);
            return nullptr;
        }
        members.push_back(obj);  // keeps one strong reference for the process
    }
    return type;
}

template <class E>
    requires fields::IsEnum<E> && requires { EnumPy<E>::options(); }
struct ClassDef<E> {
    static PyTypeObject* build() { return build_enum<E>(EnumPy<E>::options()); }
};

template <class E>
    requires fields::IsEnum<E>
struct Conv<E> {
    static bool take(PyObject* o, E& out) {
        PyTypeObject* t = class_of<E>();
        if (t == nullptr) return false;
        if (!PyObject_TypeCheck(o, t)) {
            raise_not_instance(o, fields::Enum<E>::name);
            return false;
        }
        out = value_of<E>(o);
        return true;
    }
    static PyObject* to_py(E v) {
        if (class_of<E>() == nullptr) return nullptr;
        const auto& members = detail::enum_members<E>();
        size_t i = 0;
        for (const auto& m : fields::Enum<E>::members) {
            if (m.value == v && i < members.size()) {
                Py_INCREF(members[i]);
                return members[i];
            }
            ++i;
        }
        return raise(PyExc_ValueError, "invalid enumeration value");
    }
};

}  // namespace kelvane::py
