// House binding layer, part 6: record classes built from a record's field table:
// constructor, one property per field (copy out on read, convert then store on write,
// no deleter), optional str(), and extra methods.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/fields.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"

namespace kelvane::py {

// One constructor parameter: its Python name and the attribute of the field it fills.
// A parameter not given leaves the field at the record's default (absent, False, ...).
struct CtorParam {
    const char* name;
    const char* attr;  // nullptr: same as name
    bool required = false;
};

template <class R>
struct RecordSpec {
    std::string name;
    std::string signature;       // "FrcSetOverRide(value)"; empty for classes without constructor
    std::string doc;
    bool constructible = false;  // with `ctor` as its parameters
    std::vector<CtorParam> ctor;
    bool writable = true;        // attributes have setters
    // Attributes whose setter notes another name than the attribute ("rtsa" notes "on").
    std::vector<std::pair<std::string, std::string>> setter_notes;
    reprfunc str = nullptr;
    newfunc custom_new = nullptr;  // replaces the table-driven constructor
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;  // extra properties
    std::vector<PyType_Slot> slots;   // extra slots
};

namespace detail {

template <class R>
RecordSpec<R>*& record_spec() {
    static RecordSpec<R>* spec = nullptr;
    return spec;
}

template <class R, size_t I>
const auto& field_at() {
    return std::get<I>(fields::Record<R>::fields);
}

template <class R, size_t I>
PyObject* field_get(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<R>(self));
    if (!b) return nullptr;
    const auto& f = field_at<R, I>();
    return Conv<typename std::remove_cvref_t<decltype(f)>::value_type>::to_py(f.get(value_of<R>(self)));
}

template <class R, size_t I>
int field_set(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr) {
        raise(PyExc_AttributeError, "property has no deleter");
        return -1;
    }
    const auto& f = field_at<R, I>();
    using T = typename std::remove_cvref_t<decltype(f)>::value_type;
    T v{};
    if (!Conv<T>::take(value, v)) {
        note_argument(static_cast<const char*>(closure));
        return -1;
    }
    ExclusiveBorrow b(borrow_flag<R>(self));
    if (!b) return -1;
    f.get(value_of<R>(self)) = std::move(v);
    return 0;
}

template <class R, size_t... I>
void add_field_getsets(const RecordSpec<R>& spec, std::vector<PyGetSetDef>& out, std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](const auto& f, getter g, setter s) {
        if (f.has(fields::kNoAttr)) return;
        std::string note(f.attr);
        for (const auto& [attr, n] : spec.setter_notes)
            if (attr == f.attr) note = n;
        const bool settable = spec.writable && !f.has(fields::kReadOnly);
        out.push_back(PyGetSetDef{persist(std::string(f.attr)), g, settable ? s : nullptr, nullptr,
                                  const_cast<char*>(persist(note))});
    };
    (one(field_at<R, I>(), &field_get<R, I>, &field_set<R, I>), ...);
}

// Converts one given constructor argument into the field named `attr`.
template <class R>
bool fill_field(R& rec, std::string_view attr, PyObject* arg, const char* param) {
    bool found = false, ok = true;
    fields::for_each_field<R>([&](const auto& f) {
        if (found || f.attr != attr) return;
        found = true;
        using T = typename std::remove_cvref_t<decltype(f)>::value_type;
        T v{};
        ok = take<T>(arg, param, v);
        if (ok) f.get(rec) = std::move(v);
    });
    if (!found) {
        raise(PyExc_SystemError, "constructor parameter without field");
        return false;
    }
    return ok;
}

template <class R>
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const RecordSpec<R>& spec = *record_spec<R>();
    std::vector<Param> params;
    for (const auto& p : spec.ctor) params.push_back(Param{p.name, p.required});
    std::vector<PyObject*> given(params.size());
    if (!bind_args(spec.name + ".__new__()", params, args, kwargs, given.data())) return nullptr;
    R rec{};
    for (size_t i = 0; i < params.size(); ++i) {
        if (given[i] == nullptr) continue;
        const char* attr = spec.ctor[i].attr ? spec.ctor[i].attr : spec.ctor[i].name;
        if (!fill_field(rec, attr, given[i], spec.ctor[i].name)) return nullptr;
    }
    return wrap_value(type, std::move(rec));
}

}  // namespace detail

template <class R>
    requires fields::IsRecord<R>
PyTypeObject* build_record_class(RecordSpec<R> spec) {
    auto* kept = new RecordSpec<R>(std::move(spec));  // lives with the class, for the process
    detail::record_spec<R>() = kept;
    TypeSpec ts;
    ts.name = kept->name;
    ts.signature = kept->signature;
    ts.doc = kept->doc;
    ts.basicsize = sizeof(Object<R>);
    ts.instantiable = kept->constructible;
    ts.slots = kept->slots;
    ts.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<R>)});
    if (kept->constructible) {
        newfunc nf = kept->custom_new ? kept->custom_new : &detail::record_new<R>;
        ts.slots.push_back({Py_tp_new, reinterpret_cast<void*>(nf)});
    }
    if (kept->str != nullptr) ts.slots.push_back({Py_tp_str, reinterpret_cast<void*>(kept->str)});
    detail::add_field_getsets<R>(*kept, ts.getset, std::make_index_sequence<fields::field_count<R>()>{});
    ts.getset.insert(ts.getset.end(), kept->getset.begin(), kept->getset.end());
    ts.methods = kept->methods;
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
