// Python class HmiHandle (results, waits, settle state) and the Python forms of the reply converters.
#include "hmi/bindings/handle.hpp"

#include <cmath>

#include "hmi/bindings/errors.hpp"
#include "hmi/converters.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/interrupt.hpp"
#include "py/module_fill.hpp"

namespace kelvane::hmi::py {

using kelvane::py::bind_args;
using kelvane::py::class_of;
using kelvane::py::method;
using kelvane::py::Param;
using kelvane::py::raise;
using kelvane::py::Ref;
using kelvane::py::take;
using kelvane::py::value_of;

// Any reply becomes a new reference to None, whatever its payload; unit_handle gives this
// converter to write handles, so their waits return None.
PyObject* py_caster_null(Message, uint16_t, uint16_t) {
    Py_RETURN_NONE;
}

// A reply with an empty payload becomes a malformed-response error raised through raise_hmi_error;
// otherwise the bit becomes True or False.
PyObject* py_caster_singular_bit(Message reply, uint16_t first, uint16_t second) {
    auto v = caster_singular_bit(std::move(reply), first, second);
    if (!v) return raise_hmi_error(v.error());
    return PyBool_FromLong(*v);
}

// The signed 16-bit word becomes a Python int in -32768..32767, so bytes FF FF read as -1.
PyObject* py_caster_singular_word(Message reply, uint16_t first, uint16_t second) {
    auto v = caster_singular_word(std::move(reply), first, second);
    if (!v) return raise_hmi_error(v.error());
    return PyLong_FromLong(*v);
}

namespace {

// Appends item by item; if make or PyList_Append fails, the Python error it set is left in place
// and nullptr is returned instead of a partial list. For example, caster_array_bit giving {true,
// false, true} becomes [True, False, True].
template <class T, class Make>
PyObject* list_of(const std::expected<std::vector<T>, HmiError>& values, Make make) {
    if (!values) return raise_hmi_error(values.error());
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const T v : *values) {
        Ref item = Ref::steal(make(v));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

}  // namespace

PyObject* py_caster_array_bit(Message reply, uint16_t first, uint16_t second) {
    return list_of(caster_array_bit(std::move(reply), first, second), [](bool b) { return PyBool_FromLong(b); });
}

PyObject* py_caster_array_word(Message reply, uint16_t first, uint16_t second) {
    return list_of(caster_array_word(std::move(reply), first, second),
                   [](int16_t v) { return PyLong_FromLong(v); });
}

namespace {

const PyHmiHandle& handle_of(PyObject* self) {
    return value_of<PyHmiHandle>(self);
}

// A failed wait (timeout, I/O, lost connection) is raised before any conversion. Otherwise the
// converter gets the payload with the first and second values stored when the handle was made,
// which for reads are the plan's start bit and count.
PyObject* result_of(const PyHmiHandle& h, std::expected<Message, HmiError> reply) {
    if (!reply) return raise_hmi_error(reply.error());
    return h.converter(std::move(*reply), h.first, h.second);
}

// Sends the result of handle.get() through the same result_of path as the waits, so its errors and
// conversion match theirs.
PyObject* handle_get(PyObject* self, PyObject*) {
    const PyHmiHandle& h = handle_of(self);
    return result_of(h, h.handle.get());
}

// The wait is bounded by kPlainWaitLimit rather than unbounded. If signals.raised() reports a
// signal during the wait, the pending Python error is returned and the reply is dropped.
PyObject* handle_wait(PyObject* self, PyObject*) {
    const PyHmiHandle& h = handle_of(self);
    kelvane::py::SignalWait signals;
    auto reply = h.handle.wait_timeout(kPlainWaitLimit);
    if (signals.raised()) return nullptr;
    return result_of(h, std::move(reply));
}

// duration_from_secs gives no value for inputs such as -1.0, and that becomes a ValueError before
// any waiting. Otherwise the wait behaves like wait() but with the caller's limit.
PyObject* handle_wait_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout_secs", true}};
    PyObject* given[1];
    if (!bind_args("HmiHandle.wait_timeout()", params, args, kwargs, given)) return nullptr;
    double secs = 0;
    if (!take<double>(given[0], "timeout_secs", secs)) return nullptr;
    const std::optional<Duration> timeout = duration_from_secs(secs);
    if (!timeout) return raise(PyExc_ValueError, "timeout_secs must be a finite number of seconds, not negative");
    const PyHmiHandle& h = handle_of(self);
    kelvane::py::SignalWait signals;
    auto reply = h.handle.wait_timeout(*timeout);
    if (signals.raised()) return nullptr;
    return result_of(h, std::move(reply));
}

PyObject* handle_is_set(PyObject* self, PyObject*) {
    return PyBool_FromLong(handle_of(self).handle.is_set());
}

// None while the handle has no timestamp; otherwise the time point as seconds in a float.
PyObject* handle_timestamp(PyObject* self, PyObject*) {
    const auto at = handle_of(self).handle.timestamp();
    if (!at) Py_RETURN_NONE;
    return PyFloat_FromDouble(at->as_seconds());
}

// Lets annotations such as HmiHandle[int] produce a generic alias; nothing is checked against the
// key.
PyObject* class_getitem(PyObject* cls, PyObject* key) {
    return Py_GenericAlias(cls, key);
}

}  // namespace

// Stores the converter and its two arguments next to the handle, so each later get or wait
// converts the reply the same way.
PyObject* new_hmi_handle(HmiHandleGeneric handle, PyConverter converter, uint16_t first, uint16_t second) {
    return kelvane::py::wrap_value(class_of<PyHmiHandle>(), PyHmiHandle{std::move(handle), converter, first, second});
}

bool register_handle(PyObject* module) {
    return kelvane::py::add_class(module, "HmiHandle", class_of<PyHmiHandle>());
}

}  // namespace kelvane::hmi::py

namespace kelvane::py {

// wait_timeout takes keyword arguments, so its three-argument function is cast through void* to
// the PyCFunction type that the method table holds.
PyTypeObject* ClassDef<hmi::py::PyHmiHandle>::build() {
    using namespace hmi::py;
    TypeSpec ts;
    ts.name = "HmiHandle";
    ts.doc_none = true;
    ts.basicsize = sizeof(Object<PyHmiHandle>);
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyHmiHandle>)}};
    ts.methods = {
        method("get", &handle_get, METH_NOARGS, "get($self)"),
        method("wait", &handle_wait, METH_NOARGS, "wait($self)"),
        method("wait_timeout", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&handle_wait_timeout)),
               METH_VARARGS | METH_KEYWORDS, "wait_timeout($self, timeout_secs)"),
        method("is_set", &handle_is_set, METH_NOARGS, "is_set($self)"),
        method("timestamp", &handle_timestamp, METH_NOARGS, "timestamp($self)"),
        method("__class_getitem__", &class_getitem, METH_O | METH_CLASS, "__class_getitem__($cls, key)"),
    };
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
