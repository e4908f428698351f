// House binding layer, part 7: tagged unions seen from Python. A base class that cannot
// be instantiated, whose class attributes are its variant classes in variant order; each
// variant class is built from one argument `_0` and behaves as a one-element tuple.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "py/args.hpp"
#include "py/convert.hpp"

namespace kelvane::py {

// Returns the member v when U has one, so a struct wrapping a std::variant works; otherwise
// returns U itself, which must then be the variant. auto& keeps it a reference, so emplace and
// index act on the stored value.
template <class U>
auto& variant_ref(U& u) {
    if constexpr (requires { u.v; })
        return u.v;
    else
        return u;
}

// Strips reference and const, so that std::variant_size_v and std::variant_alternative_t accept
// it.
template <class U>
using variant_t = std::remove_cvref_t<decltype(variant_ref(std::declval<U&>()))>;

template <class U>
struct UnionSpec {
    std::string name;                        // "Command"
    // Its length must equal the variant's alternative count; build_union raises SystemError
    // otherwise.
    std::vector<std::string> variant_names;  // one per alternative, in variant order
    std::string doc;
    std::vector<PyGetSetDef> getset;  // on the base, inherited by every variant
    std::vector<PyMethodDef> methods;
};

namespace detail {

// One vector per U, filled by build_variants in alternative order, so Conv<U>::to_py can index it
// with the variant's index().
template <class U>
std::vector<PyTypeObject*>& variant_types() {
    static std::vector<PyTypeObject*> types;
    return types;
}

// Set by build_union to a heap copy that is never freed, so variant_new and build_variant can
// still read the names after build_union returns.
template <class U>
UnionSpec<U>*& union_spec() {
    static UnionSpec<U>* spec = nullptr;
    return spec;
}

// The shared borrow blocks an exclusive borrow from changing the value while the active
// alternative is converted; if it cannot be had, the error is already set and nullptr is returned.
template <class U>
PyObject* union_item0(PyObject* self) {
    SharedBorrow b(borrow_flag<U>(self));
    if (!b) return nullptr;
    return std::visit(
        [](const auto& alt) -> PyObject* { return Conv<std::remove_cvref_t<decltype(alt)>>::to_py(alt); },
        variant_ref(value_of<U>(self)));
}

template <class U>
PyObject* union_get0(PyObject* self, void*) {
    return union_item0<U>(self);
}

// Always 1, so len() and unpacking see a one-element tuple.
inline Py_ssize_t union_len(PyObject*) { return 1; }

template <class U>
PyObject* union_sq_item(PyObject* self, Py_ssize_t i) {
    if (i != 0) return raise(PyExc_IndexError, "tuple index out of range");
    return union_item0<U>(self);
}

template <class U>
PyObject* union_subscript(PyObject* self, PyObject* key) {
    // The key goes through the uint64_t conversion under the name idx; if that conversion fails,
    // its error is returned as it stands.
    uint64_t idx = 0;
    if (!take<uint64_t>(key, "idx", idx)) return nullptr;
    if (idx != 0) return raise(PyExc_IndexError, "tuple index out of range");
    return union_item0<U>(self);
}

template <class U, size_t I>
PyObject* variant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"_0", true}};
    PyObject* given[1];
    const std::string& vname = union_spec<U>()->variant_names[I];
    if (!bind_args(vname + ".__new__()", params, args, kwargs, given)) return nullptr;
    using Alt = std::variant_alternative_t<I, variant_t<U>>;
    if constexpr (std::is_default_constructible_v<Alt>) {
        Alt alt{};
        if (!take<Alt>(given[0], "_0", alt)) return nullptr;
        U u{};
        variant_ref(u).template emplace<I>(std::move(alt));
        return wrap_value(type, std::move(u));
    } else {
        // An alternative without values (a family that cannot occur): nothing converts to it.
        raise_not_instance(given[0], class_display_name<Alt>());
        note_argument("_0");
        return nullptr;
    }
}

// A subclass of the union base with the same basicsize, so every variant shares the base's inline
// Object<U> layout; its qualname reads like "Command.Name".
template <class U, size_t I>
PyTypeObject* build_variant(PyTypeObject* base) {
    const UnionSpec<U>& spec = *union_spec<U>();
    TypeSpec ts;
    ts.name = spec.variant_names[I];
    ts.qualname = spec.name + "." + spec.variant_names[I];
    ts.signature = spec.variant_names[I] + "(_0)";
    ts.basicsize = sizeof(Object<U>);
    ts.instantiable = true;
    ts.base = base;
    ts.slots = {
        {Py_tp_new, reinterpret_cast<void*>(&variant_new<U, I>)},
        {Py_sq_length, reinterpret_cast<void*>(&union_len)},
        {Py_sq_item, reinterpret_cast<void*>(&union_sq_item<U>)},
        {Py_mp_length, reinterpret_cast<void*>(&union_len)},
        {Py_mp_subscript, reinterpret_cast<void*>(&union_subscript<U>)},
    };
    ts.getset.push_back(PyGetSetDef{"_0", &union_get0<U>, nullptr, nullptr, nullptr});
    PyTypeObject* t = build_type(std::move(ts));
    if (t == nullptr) return nullptr;
    // Sets __match_args__ to ("_0",) so a positional class pattern binds _0; it is set from C++
    // because the immutable type refuses attribute writes from Python.
    Ref match = Ref::steal(Py_BuildValue("(s)", "_0"));
    if (!match || !set_class_attr(t, "__match_args__", match.get())) {
        Py_DECREF(t);
        return nullptr;
    }
    return t;
}

// types is cleared first so a rebuild does not append after stale entries; after the first
// failure, later variants are skipped, because ok is false and nullptr is passed instead of a
// build.
template <class U, size_t... I>
bool build_variants(PyTypeObject* base, std::index_sequence<I...>) {
    auto& types = variant_types<U>();
    types.clear();
    bool ok = true;
    auto one = [&](PyTypeObject* t, size_t idx) {
        if (!ok) return;
        if (t == nullptr ||
            !set_class_attr(base, persist(union_spec<U>()->variant_names[idx]), reinterpret_cast<PyObject*>(t))) {
            ok = false;
            return;
        }
        types.push_back(t);  // one strong reference kept for the process
    };
    (one(ok ? build_variant<U, I>(base) : nullptr, I), ...);
    return ok;
}

}  // namespace detail

template <class U>
PyTypeObject* build_union(UnionSpec<U> spec) {
    // n is the alternative count; for a variant of three types, n is 3 and three variant classes
    // are built.
    constexpr size_t n = std::variant_size_v<variant_t<U>>;
    if (spec.variant_names.size() != n) {
        raise(PyExc_SystemError, "union spec names do not match its variants");
        return nullptr;
    }
    // The spec is moved to the heap and published before any variant is built, because
    // build_variant and variant_new read it through union_spec<U>().
    auto* kept = new UnionSpec<U>(std::move(spec));
    detail::union_spec<U>() = kept;
    TypeSpec ts;
    ts.name = kept->name;
    ts.doc = kept->doc;
    ts.doc_none = kept->doc.empty();
    ts.basicsize = sizeof(Object<U>);
    // Subclassing is allowed so the variants can derive from it; with no tp_new slot and
    // instantiable false, the base itself cannot be instantiated.
    ts.base_type = true;
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<U>)}};
    ts.getset = kept->getset;
    ts.methods = kept->methods;
    PyTypeObject* base = build_type(std::move(ts));
    if (base == nullptr) return nullptr;
    if (!detail::build_variants<U>(base, std::make_index_sequence<n>{})) {
        Py_DECREF(base);
        return nullptr;
    }
    return base;
}

// Specialise with `static UnionSpec<U> spec();` to bind a union.
template <class U>
struct UnionPy;

template <class U>
    requires requires { UnionPy<U>::spec(); }
// For a U with UnionPy<U>::spec(), class_of<U>() caches the base class and builds every variant
// with it.
struct ClassDef<U> {
    static PyTypeObject* build() { return build_union<U>(UnionPy<U>::spec()); }
};

template <class U>
    requires requires { UnionPy<U>::spec(); }
struct Conv<U> {
    static bool take(PyObject* o, U& out) { return take_held_value<U>(o, out); }
    static PyObject* to_py(const U& v) {
        // Makes sure the classes exist, since class_of<U>() builds them on first use.
        if (class_of<U>() == nullptr) return nullptr;
        auto& types = detail::variant_types<U>();
        // The const_cast is there only because variant_ref takes a non-const reference; only
        // index() is read.
        const size_t i = variant_ref(const_cast<U&>(v)).index();
        // Catches a types vector shorter than the alternative count, such as after a failed
        // variant build.
        if (i >= types.size()) return raise(PyExc_SystemError, "union value without a variant class");
        return wrap_value(types[i], v);
    }
};

}  // namespace kelvane::py
