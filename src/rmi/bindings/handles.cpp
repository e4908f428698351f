// Python classes RmiHandle and RmiHandleQueue: reads, waits with deadlines, typed replies, queue operations.
#include "rmi/bindings/handles.hpp"

#include <string>
#include <vector>

#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/module_fill.hpp"
#include "rmi/bindings/errors.hpp"
#include "rmi/bindings/packets.hpp"

namespace kelvane::rmi::py {

using kelvane::py::bind_args;
using kelvane::py::varargs;
using kelvane::py::borrow_flag;
using kelvane::py::class_of;
using kelvane::py::ExclusiveBorrow;
using kelvane::py::method;
using kelvane::py::Param;
using kelvane::py::raise;
using kelvane::py::Ref;
using kelvane::py::SharedBorrow;
using kelvane::py::take;
using kelvane::py::value_of;

namespace {

using Reply = std::expected<ResponsePacket, RmiError>;

// The typed reply: the envelope's Python object passed to the reply class's from_response_packet.
PyObject* typed_reply(PyObject* reply_class, const ResponsePacket& packet) {
    // to_py builds the envelope object, and from_response_packet on the reply class turns it into
    // the typed reply. Either step failing returns nullptr with its error.
    Ref envelope = Ref::steal(kelvane::py::to_py(packet));
    if (!envelope) return nullptr;
    // The name made once, and the call without a format string to parse: this runs for every reply.
    static PyObject* const method = PyUnicode_InternFromString("from_response_packet");
    if (method == nullptr) return nullptr;
    // The call returns a new reference, or nullptr with the exception that from_response_packet
    // raised.
    return PyObject_CallMethodOneArg(reply_class, method, envelope.get());
}

// An error reply becomes the mapped Python exception, and a packet becomes the typed reply.
PyObject* typed_or_raise(PyObject* reply_class, const Reply& reply) {
    if (!reply) return raise_rmi_error(reply.error());
    return typed_reply(reply_class, *reply);
}

// The typed replies that convert; a reply whose conversion raises is left out.
PyObject* typed_list(PyObject* reply_class, const std::vector<ResponsePacket>& replies) {
    // Replies keep their order. With three replies where the second fails to convert, the list
    // holds the first and third.
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const ResponsePacket& packet : replies) {
        Ref typed = Ref::steal(typed_reply(reply_class, packet));
        if (!typed) {
            // The conversion error is cleared so that the skipped reply leaves no pending
            // exception behind the returned list.
            PyErr_Clear();
            continue;
        }
        // A failed append is a real failure and drops the whole list.
        if (PyList_Append(list.get(), typed.get()) < 0) return nullptr;
    }
    return list.release();
}

// The `timeout_secs` argument of the waits as a deadline; negative, NaN, infinite or 2^64 s and more: none.
bool timeout_arg(const char* call, PyObject* args, PyObject* kwargs, Deadline& out) {
    static const Param params[] = {{"timeout_secs", true}};
    PyObject* given[1];
    // timeout_secs is required. Any value take<double> accepts is mapped by deadline_from_secs.
    if (!bind_args(call, params, args, kwargs, given)) return false;
    double secs = 0;
    if (!take<double>(given[0], "timeout_secs", secs)) return false;
    out = deadline_from_secs(secs);
    return true;
}

// RmiHandle[FrcResetResponse] and the like give a types.GenericAlias for type hints. Nothing is
// checked against the key.
PyObject* class_getitem(PyObject* cls, PyObject* key) {
    return Py_GenericAlias(cls, key);
}

// ---- RmiHandle

PyRmiHandle& handle_of(PyObject* self) {
    return value_of<PyRmiHandle>(self);
}

PyObject* handle_get(PyObject* self, PyObject*) {
    const PyRmiHandle& h = handle_of(self);
    // This converts whatever handle.get() returns.
    return typed_or_raise(h.reply_class.get(), h.handle.get());
}

PyObject* handle_wait(PyObject* self, PyObject*) {
    const PyRmiHandle& h = handle_of(self);
    kelvane::py::SignalWait signals;
    // The wait runs under SignalWait. A handler that raised meanwhile, such as Ctrl-C, makes the
    // call return its exception instead of the reply.
    const Reply reply = h.handle.wait();
    if (signals.raised()) return nullptr;
    return typed_or_raise(h.reply_class.get(), reply);
}

PyObject* handle_wait_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
    Deadline deadline;
    // The timeout is parsed before the handle is touched, so a bad argument never starts a wait.
    if (!timeout_arg("RmiHandle.wait_timeout()", args, kwargs, deadline)) return nullptr;
    const PyRmiHandle& h = handle_of(self);
    kelvane::py::SignalWait signals;
    const Reply reply = h.handle.wait_until(deadline);
    if (signals.raised()) return nullptr;
    return typed_or_raise(h.reply_class.get(), reply);
}

PyObject* handle_is_set(PyObject* self, PyObject*) {
    return PyBool_FromLong(handle_of(self).handle.is_set());
}

PyObject* handle_timestamp(PyObject* self, PyObject*) {
    const auto at = handle_of(self).handle.timestamp();
    // None when the handle has no timestamp, otherwise seconds as a float.
    if (!at) Py_RETURN_NONE;
    return PyFloat_FromDouble(at->as_seconds());
}

// ---- RmiHandleQueue

PyRmiHandleQueue& queue_of(PyObject* self) {
    return value_of<PyRmiHandleQueue>(self);
}

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // No arguments are accepted. The new queue is empty and has no reply class until its first
    // push.
    if (!bind_args("RmiHandleQueue.__new__()", {}, args, kwargs, nullptr)) return nullptr;
    return kelvane::py::wrap_value(type, PyRmiHandleQueue{});
}

// The class's __name__ as text; false with the error of reading it.
bool class_name(PyObject* cls, std::string& out) {
    Ref name = Ref::steal(PyObject_GetAttrString(cls, "__name__"));
    if (!name) return false;
    Ref text = Ref::steal(PyObject_Str(name.get()));
    // A false return leaves the error from reading __name__, from str(), or from UTF-8 conversion.
    return text && kelvane::py::utf8_of(text.get(), out);
}

// The first push fixes the queue's reply class. Later pushes must carry a class with the same
// __name__, otherwise TypeError: a queue of FrcResetResponse handles refuses an FrcAbortResponse
// handle with "expected FrcResetResponse, got FrcAbortResponse".
PyObject* queue_push(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"handle", true}};
    PyObject* given[1];
    if (!bind_args("RmiHandleQueue.push()", params, args, kwargs, given)) return nullptr;
    PyRmiHandle pushed{RmiResponseHandle(""), Ref()};
    if (!take<PyRmiHandle>(given[0], "handle", pushed)) return nullptr;
    PyRmiHandleQueue& q = queue_of(self);
    if (q.reply_class) {
        // Classes are compared by name alone.
        std::string expected, got;
        if (!class_name(q.reply_class.get(), expected) || !class_name(pushed.reply_class.get(), got))
            return nullptr;
        if (expected != got) {
            return raise(PyExc_TypeError,
                         "Mismatched response handle types: expected " + expected + ", got " + got);
        }
    }
    // The exclusive borrow refuses a push while a wait or a listing holds the shared borrow.
    ExclusiveBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    if (!q.reply_class) q.reply_class = pushed.reply_class;
    q.queue.push(std::move(pushed.handle));
    Py_RETURN_NONE;
}

// Only the handles are dropped. The reply class set by the first push stays, so later pushes are
// still checked against it.
PyObject* queue_clear(PyObject* self, PyObject*) {
    ExclusiveBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    queue_of(self).queue.clear();
    Py_RETURN_NONE;
}

PyObject* queue_prune(PyObject* self, PyObject*) {
    ExclusiveBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    queue_of(self).queue.prune();
    Py_RETURN_NONE;
}

PyObject* queue_all_set(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    return PyBool_FromLong(queue_of(self).queue.all_set());
}

// Each entry becomes a new RmiHandle that uses the queue's reply class. A queue that never had a
// push returns the empty list.
PyObject* queue_handles(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    const PyRmiHandleQueue& q = queue_of(self);
    Ref list = Ref::steal(PyList_New(0));
    if (!list || !q.reply_class) return list.release();
    for (const RmiResponseHandle& h : q.queue.entries()) {
        Ref obj = Ref::steal(new_rmi_handle(h, q.reply_class.get()));
        if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
    }
    return list.release();
}

// No handle was ever pushed: no reply class, and no settled reply either. Nothing to convert.
PyObject* empty_list() {
    return PyList_New(0);
}

PyObject* queue_responses(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    const PyRmiHandleQueue& q = queue_of(self);
    if (!q.reply_class) return empty_list();
    // Replies whose conversion raises are left out, as typed_list does.
    return typed_list(q.reply_class.get(), q.queue.responses());
}

// The shared borrow is held for the whole wait, so push, clear and prune are refused until it
// ends. A wait error is raised before the reply class is looked at.
PyObject* wait_all_until(PyObject* self, Deadline deadline) {
    SharedBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    const PyRmiHandleQueue& q = queue_of(self);
    kelvane::py::SignalWait signals;
    auto replies = q.queue.wait_all_until(deadline);
    if (signals.raised()) return nullptr;
    if (!replies) return raise_rmi_error(replies.error());
    if (!q.reply_class) return empty_list();
    return typed_list(q.reply_class.get(), *replies);
}

PyObject* queue_wait_all(PyObject* self, PyObject*) {
    // nullopt is the no-deadline value, the same one timeout_arg produces for out-of-range
    // seconds.
    return wait_all_until(self, std::nullopt);
}

PyObject* queue_wait_all_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
    Deadline deadline;
    if (!timeout_arg("RmiHandleQueue.wait_all_timeout()", args, kwargs, deadline)) return nullptr;
    return wait_all_until(self, deadline);
}

PyObject* wait_next_until(PyObject* self, Deadline deadline) {
    SharedBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    const PyRmiHandleQueue& q = queue_of(self);
    kelvane::py::SignalWait signals;
    auto reply = q.queue.wait_next_until(deadline);
    if (signals.raised()) return nullptr;
    if (!reply) return raise_rmi_error(reply.error());
    // The next reply goes through from_response_packet of the queue's reply class.
    return typed_reply(q.reply_class.get(), *reply);
}

PyObject* queue_wait_next(PyObject* self, PyObject*) {
    return wait_next_until(self, std::nullopt);
}

PyObject* queue_wait_next_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
    Deadline deadline;
    if (!timeout_arg("RmiHandleQueue.wait_next_timeout()", args, kwargs, deadline)) return nullptr;
    return wait_next_until(self, deadline);
}

PyObject* queue_raise_errors(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    // Only the first error is raised. None means the queue reports no error.
    if (auto error = queue_of(self).queue.first_error()) return raise_rmi_error(*error);
    Py_RETURN_NONE;
}

PyObject* queue_packet_into_py(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"packet", true}};
    PyObject* given[1];
    if (!bind_args("RmiHandleQueue.packet_into_py()", params, args, kwargs, given)) return nullptr;
    // The packet is converted before the borrow is taken, so a bad argument fails without touching
    // the queue.
    std::optional<ResponsePacket> packet;
    {
        ResponsePacket held{};
        if (!take<ResponsePacket>(given[0], "packet", held)) return nullptr;
        packet.emplace(std::move(held));
    }
    SharedBorrow b(borrow_flag<PyRmiHandleQueue>(self));
    if (!b) return nullptr;
    const PyRmiHandleQueue& q = queue_of(self);
    // Without a pushed handle there is no class to call from_response_packet on.
    if (!q.reply_class)
        return raise(PyExc_ValueError, "Cannot convert packet to Python object without a known type");
    return typed_reply(q.reply_class.get(), *packet);
}

// RmiHandle and RmiHandleQueue share this class-method entry.
PyMethodDef class_getitem_method() {
    return method("__class_getitem__", &class_getitem, METH_O | METH_CLASS, "", "See PEP 585");
}

}  // namespace

// The handle object keeps the reply class through Ref::borrow. The driver's send, disconnect and
// send_full_reset, and the queue's handles(), all make their handles here.
PyObject* new_rmi_handle(RmiResponseHandle handle, PyObject* reply_class) {
    return kelvane::py::wrap_value(class_of<PyRmiHandle>(),
                                   PyRmiHandle{std::move(handle), Ref::borrow(reply_class)});
}

// RmiHandle is added first, and a failure stops RmiHandleQueue from being added.
bool register_handles(PyObject* module) {
    return kelvane::py::add_class(module, "RmiHandle", class_of<PyRmiHandle>()) &&
           kelvane::py::add_class(module, "RmiHandleQueue", class_of<PyRmiHandleQueue>());
}

}  // namespace kelvane::rmi::py

namespace kelvane::py {

using rmi::py::PyRmiHandle;
using rmi::py::PyRmiHandleQueue;

// There is no tp_new slot and the class is not instantiable, so Python code cannot construct an
// RmiHandle. Handles come only from new_rmi_handle.
PyTypeObject* ClassDef<PyRmiHandle>::build() {
    using namespace rmi::py;
    TypeSpec ts;
    ts.name = "RmiHandle";
    ts.doc_none = true;
    ts.basicsize = sizeof(Object<PyRmiHandle>);
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyRmiHandle>)}};
    ts.methods = {
        method("get", &handle_get, METH_NOARGS, "get($self)"),
        method("wait", &handle_wait, METH_NOARGS, "wait($self)"),
        method("wait_timeout", varargs(&handle_wait_timeout), METH_VARARGS | METH_KEYWORDS,
               "wait_timeout($self, timeout_secs)"),
        method("is_set", &handle_is_set, METH_NOARGS, "is_set($self)"),
        method("timestamp", &handle_timestamp, METH_NOARGS, "timestamp($self)"),
        class_getitem_method(),
    };
    return build_type(std::move(ts));
}

// Only the queue of the two classes can be built from Python, through queue_new with no arguments.
PyTypeObject* ClassDef<PyRmiHandleQueue>::build() {
    using namespace rmi::py;
    TypeSpec ts;
    ts.name = "RmiHandleQueue";
    ts.signature = "RmiHandleQueue()";
    ts.basicsize = sizeof(Object<PyRmiHandleQueue>);
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&queue_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyRmiHandleQueue>)}};
    ts.methods = {
        method("push", varargs(&queue_push), METH_VARARGS | METH_KEYWORDS, "push($self, handle)"),
        method("clear", &queue_clear, METH_NOARGS, "clear($self)"),
        method("prune", &queue_prune, METH_NOARGS, "prune($self)"),
        method("all_set", &queue_all_set, METH_NOARGS, "all_set($self)"),
        method("handles", &queue_handles, METH_NOARGS, "handles($self)"),
        method("responses", &queue_responses, METH_NOARGS, "responses($self)"),
        method("wait_all", &queue_wait_all, METH_NOARGS, "wait_all($self)"),
        method("wait_all_timeout", varargs(&queue_wait_all_timeout), METH_VARARGS | METH_KEYWORDS,
               "wait_all_timeout($self, timeout_secs)"),
        method("wait_next", &queue_wait_next, METH_NOARGS, "wait_next($self)"),
        method("wait_next_timeout", varargs(&queue_wait_next_timeout), METH_VARARGS | METH_KEYWORDS,
               "wait_next_timeout($self, timeout_secs)"),
        method("raise_errors", &queue_raise_errors, METH_NOARGS, "raise_errors($self)"),
        method("packet_into_py", varargs(&queue_packet_into_py), METH_VARARGS | METH_KEYWORDS,
               "packet_into_py($self, packet)"),
        class_getitem_method(),
    };
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
