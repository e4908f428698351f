// Python face of the HSPO receiver: initialize_broker, destroy_broker, has_broker_errored,
// HspoReceiver and HspoChannel, and the filling of the hspo submodule.
#include "hspo/bindings/hspo_module.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "hspo/bindings/packets.hpp"
#include "py/address.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/interrupt.hpp"
#include "py/module_fill.hpp"
#include "py/root_items.hpp"

namespace kelvane::hspo::py {

using kelvane::py::bind_args;
using kelvane::py::varargs;
using kelvane::py::borrow_flag;
using kelvane::py::class_of;
using kelvane::py::method;
using kelvane::py::Param;
using kelvane::py::raise;
using kelvane::py::Ref;
using kelvane::py::SignalWait;
using kelvane::py::take;
using kelvane::py::to_py;
using kelvane::py::value_of;

namespace {

// Raises RuntimeError with the shared not-initialized text and hands back the null result, so
// callers can return it directly; used when the broker refuses a registration or fails to start
// for a reason that has no case of its own.
PyObject* not_initialized() {
    return raise(PyExc_RuntimeError, kNotInitializedText);
}

// Seconds as a duration, with the refusal texts of the time-out arguments.
bool duration_or_raise(double secs, Duration& out) {
    // Zero passes this check and becomes a zero duration. NaN also passes, because every
    // comparison with NaN is false, so it is caught by the conversion below instead.
    if (secs < 0) {
        raise(PyExc_ValueError, "cannot convert float seconds to Duration: value is negative");
        return false;
    }
    // Empty for values the duration cannot hold and for NaN; the two texts split the refusals so a
    // negative value gets its own message.
    const auto d = duration_from_secs(secs);
    if (!d) {
        raise(PyExc_ValueError, "cannot convert float seconds to Duration: value is either too big or NaN");
        return false;
    }
    out = *d;
    return true;
}


// ---- module functions

PyObject* initialize_broker_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    // listen_on is required and thread_config optional; bind_args leaves the slot of an omitted
    // optional argument null, which the checks below rely on.
    static const Param params[] = {{"listen_on", true}, {"thread_config", false}};
    PyObject* given[2];
    if (!bind_args("initialize_broker()", params, args, kwargs, given)) return nullptr;
    std::string listen_on;
    if (!take<std::string>(given[0], "listen_on", listen_on)) return nullptr;
    std::optional<ThreadConfig> config;
    // Left empty when thread_config is omitted, so initialize_broker gets no thread configuration.
    if (given[1] != nullptr && !take<std::optional<ThreadConfig>>(given[1], "thread_config", config))
        return nullptr;
    auto done = initialize_broker(listen_on, std::move(config));
    // Maps the broker's error to a Python exception: a malformed address becomes ValueError, a
    // failed bind becomes RuntimeError carrying the broker's own text, and any other error becomes
    // the not-initialized RuntimeError.
    if (!done) {
        if (done.error() == InitError::InvalidAddress)
            return raise(PyExc_ValueError, "Invalid SocketAddr format for listen_on");
        if (done.error() == InitError::BindFailed) return raise(PyExc_RuntimeError, done.error().text);
        return not_initialized();
    }
    Py_RETURN_NONE;
}

PyObject* destroy_broker_fn(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"wait_for_thread", false}};
    PyObject* given[1];
    if (!bind_args("destroy_broker()", params, args, kwargs, given)) return nullptr;
    // Waiting for the thread is the default when wait_for_thread is omitted, matching the
    // signature text.
    bool wait = true;
    if (given[0] != nullptr && !take<bool>(given[0], "wait_for_thread", wait)) return nullptr;
    destroy_broker(wait);
    Py_RETURN_NONE;
}

PyObject* has_broker_errored_fn(PyObject*, PyObject*) {
    return PyBool_FromLong(has_broker_errored());
}

// These definitions are globals because fill_hspo_module builds function objects that point at
// them, and a PyMethodDef must live as long as those objects.
PyMethodDef g_initialize = method(
    "initialize_broker", varargs(&initialize_broker_fn), METH_VARARGS | METH_KEYWORDS,
    "initialize_broker(listen_on, thread_config=None)",
    "Initializes the global HSPO broker, binding a socket to `listen_on` and spawning a background listener "
    "thread.\n\nThis must be called before creating any [`HspoReceiver`]. Calling it again after "
    "initialization is a no-op.");
PyMethodDef g_destroy = method("destroy_broker", varargs(&destroy_broker_fn), METH_VARARGS | METH_KEYWORDS,
                               "destroy_broker(wait_for_thread=True)",
                               "Shuts down the global HSPO broker\n\nIf `wait_for_thread` is `true`, this will "
                               "block until the broker thread has fully exited.");
PyMethodDef g_has_errored = method(
    "has_broker_errored", &has_broker_errored_fn, METH_NOARGS, "has_broker_errored()",
    "Checks if the HSPO broker thread has encountered an error.\nIf this returns `true`, the broker is likely "
    "non-functional and should be destroyed and re-initialized.");

// ---- HspoReceiver

PyObject* receiver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {
        {"ip_of_interest", true}, {"packet_buffer_size", false}, {"connection_timeout_secs", false}};
    PyObject* given[3];
    if (!bind_args("HspoReceiver.__new__()", params, args, kwargs, given)) return nullptr;
    // These defaults must stay in step with the signature text in ClassDef<PyHspoReceiver>::build.
    uint64_t buffer_size = 128;
    if (given[1] != nullptr && !take<uint64_t>(given[1], "packet_buffer_size", buffer_size)) return nullptr;
    double timeout_secs = 0.016;
    if (given[2] != nullptr && !take<double>(given[2], "connection_timeout_secs", timeout_secs)) return nullptr;
    // The two optional arguments are converted before the address, so an error in either of them
    // is reported ahead of an address error.
    IpAddress ip = *IpAddress::parse("0.0.0.0");
    if (!kelvane::py::take_ip_address(given[0], ip)) {
        kelvane::py::note_argument("ip_of_interest");
        return nullptr;
    }
    Duration timeout;
    if (!duration_or_raise(timeout_secs, timeout)) return nullptr;
    // The timeout is range-checked only after the address converts. An empty state from the
    // registration means the broker is not running, so the not-initialized error is raised.
    auto state = register_receiver(ip, static_cast<size_t>(buffer_size), timeout);
    if (!state) return not_initialized();
    return kelvane::py::wrap_value(type, PyHspoReceiver{std::move(state)});
}

const std::shared_ptr<ReceiverState>& receiver_state(PyObject* self) {
    return value_of<PyHspoReceiver>(self).state;
}

// Each call builds a new channel object that shares the receiver's state; the kind number picks
// the queue in with_queue and the clock in channel_received_at.
PyObject* new_channel(PyObject* self, size_t kind) {
    return kelvane::py::wrap_value(class_of<PyHspoChannel>(), PyHspoChannel{kind, receiver_state(self)});
}

PyObject* get_tcp(PyObject* self, void*) {
    return new_channel(self, 0);
}
PyObject* get_joint(PyObject* self, void*) {
    return new_channel(self, 1);
}
PyObject* get_var(PyObject* self, void*) {
    return new_channel(self, 2);
}

PyObject* receiver_is_connected(PyObject* self, PyObject*) {
    // Reads the shared atomic flag; the method takes no lock and does not block.
    return PyBool_FromLong(receiver_state(self)->connected->load());
}

// ---- HspoChannel

const PyHspoChannel& channel_of(PyObject* self) {
    return value_of<PyHspoChannel>(self);
}

// Calls `f` with the channel's queue, whatever its packet type.
template <class F>
PyObject* with_queue(PyObject* self, F&& f) {
    // The lambda is generic, so it is instantiated once per queue type. Kind 0 is TCP, 1 is
    // joints, and any other value falls to the variables queue.
    const PyHspoChannel& c = channel_of(self);
    switch (c.kind) {
        case 0: return f(*c.state->tcp);
        case 1: return f(*c.state->joint);
        default: return f(*c.state->var);
    }
}

template <class Q>
PyObject* packet_or_none(std::optional<Q> p) {
    // An empty result becomes None, which is how an empty buffer or an expired wait reaches
    // Python.
    if (!p) Py_RETURN_NONE;
    return to_py(*p);
}

PyObject* channel_try_recv(PyObject* self, PyObject*) {
    return with_queue(self, [](auto& q) { return packet_or_none(q.try_pop()); });
}

PyObject* channel_wait_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout_secs", true}};
    PyObject* given[1];
    if (!bind_args("HspoChannel.wait_for()", params, args, kwargs, given)) return nullptr;
    double secs = 0;
    if (!take<double>(given[0], "timeout_secs", secs)) return nullptr;
    Duration timeout;
    if (!duration_or_raise(secs, timeout)) return nullptr;
    // A deadline beyond the monotonic clock's range waits without a limit.
    std::optional<std::chrono::nanoseconds> wait;
    // The wait is the time left until the deadline, measured again from now. For example, 0.5 s
    // gives a wait slightly under 500 ms, because a little time passes after the deadline is
    // taken.
    if (const Deadline deadline = deadline_after(timeout)) wait = *deadline - Clock::now();
    return with_queue(self, [&](auto& q) -> PyObject* {
        // The signal check runs before the packet is looked at, so an exception raised by a signal
        // handler during the wait wins and the call returns null.
        SignalWait signals;
        auto packet = q.pop_timeout(wait);
        if (signals.raised()) return nullptr;
        return packet_or_none(std::move(packet));
    });
}

PyObject* channel_recv_all(PyObject* self, PyObject*) {
    return with_queue(self, [](auto& q) -> PyObject* {
        // On any failure the Ref drops the partial list. Packets already popped are not put back.
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        while (auto p = q.try_pop()) {
            Ref item = Ref::steal(to_py(*p));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        }
        // release hands the list's reference to the caller, so the Ref does not drop it.
        return list.release();
    });
}

PyObject* channel_clear(PyObject* self, PyObject*) {
    return with_queue(self, [](auto& q) -> PyObject* {
        // The loop ends at the first empty pop.
        while (q.try_pop()) {
        }
        Py_RETURN_NONE;
    });
}

template <class P>
bool take_packet_stamp(PyObject* o, uint32_t& index, uint32_t& clock, uint32_t& generation,
                       uint64_t& sequence) {
    // Only the four stamp fields are kept; the clock object needs nothing else to map a packet to
    // a system time.
    P packet;
    if (!kelvane::py::take_held_value<P>(o, packet)) return false;
    index = packet.index;
    clock = packet.clock;
    generation = packet.generation;
    sequence = packet.sequence;
    return true;
}

PyObject* channel_received_at(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"packet", true}};
    PyObject* given[1];
    if (!bind_args("HspoChannel.received_at()", params, args, kwargs, given)) return nullptr;
    const PyHspoChannel& c = channel_of(self);
    uint32_t index = 0, clock = 0, generation = 0;
    uint64_t sequence = 0;
    bool ok = false;
    // The packet's class must match the channel's kind, so passing a joint packet to the tcp
    // channel fails the conversion and returns null.
    switch (c.kind) {
        case 0:
            ok = take_packet_stamp<TcpCartesianPositionPacket>(given[0], index, clock, generation, sequence);
            break;
        case 1: ok = take_packet_stamp<JointAnglesPacket>(given[0], index, clock, generation, sequence); break;
        default: ok = take_packet_stamp<VariablesPacket>(given[0], index, clock, generation, sequence); break;
    }
    if (!ok) return nullptr;
    // The clock of the channel's stream turns the packet's stamp into a system time. It is empty
    // when nothing has been received on that stream yet, which becomes None.
    const auto t = c.state->clocks[c.kind]->system_time_of(index, clock, generation, sequence);
    if (!t) Py_RETURN_NONE;
    // Seconds plus nanoseconds as a fraction; for example, secs 12 and nanos 500000000 give 12.5.
    return PyFloat_FromDouble(static_cast<double>(t->secs) + static_cast<double>(t->nanos) / 1e9);
}

PyObject* class_getitem(PyObject* cls, PyObject* key) {
    // Makes HspoChannel subscriptable, so HspoChannel[...] yields a generic alias for type hints.
    return Py_GenericAlias(cls, key);
}

}  // namespace

bool fill_hspo_module(PyObject* module) {
    using kelvane::py::add_class;
    using kelvane::py::add_item;
    if (!add_class(module, "HspoReceiver", class_of<PyHspoReceiver>())) return false;
    if (!add_class(module, "HspoChannel", class_of<PyHspoChannel>())) return false;
    // The module's name object is passed to each function object as its module, which sets the
    // functions' __module__.
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return false;
    for (PyMethodDef* def : {&g_initialize, &g_destroy, &g_has_errored}) {
        // add_item takes the new reference, and a failure at any step stops the fill with false.
        if (!add_item(module, def->ml_name, Ref::steal(PyCFunction_NewEx(def, nullptr, name.get())))) return false;
    }
    // The && chain stops at the first class that fails to be added.
    return add_class(module, "TcpCartesianPositionPacket", class_of<TcpCartesianPositionPacket>()) &&
           add_class(module, "JointAnglesPacket", class_of<JointAnglesPacket>()) &&
           add_class(module, "VariablesPacket", class_of<VariablesPacket>());
}

}  // namespace kelvane::hspo::py

namespace kelvane::py {

using hspo::py::PyHspoChannel;
using hspo::py::PyHspoReceiver;

PyTypeObject* ClassDef<PyHspoReceiver>::build() {
    using namespace hspo::py;
    TypeSpec ts;
    ts.name = "HspoReceiver";
    ts.signature = "HspoReceiver(ip_of_interest, packet_buffer_size=128, connection_timeout_secs=0.016)";
    ts.doc = "Receives HSPO (High Speed Position Output) packets from a specific FANUC controller.";
    ts.basicsize = sizeof(Object<PyHspoReceiver>);
    // Only HspoReceiver can be created from Python. HspoChannel has no tp_new slot, so its objects
    // come only from the tcp, joint and var getters.
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&receiver_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyHspoReceiver>)}};
    // The setters are null, so the three attributes are read-only, and each read returns a fresh
    // channel object.
    ts.getset = {
        PyGetSetDef{"tcp", &get_tcp, nullptr, "Returns the TCP cartesian position channel.", nullptr},
        PyGetSetDef{"joint", &get_joint, nullptr, "Returns the joint angles channel.", nullptr},
        PyGetSetDef{"var", &get_var, nullptr, "Returns the variables channel.", nullptr},
    };
    ts.methods = {method("is_connected", &receiver_is_connected, METH_NOARGS, "is_connected($self)",
                         "Returns `true` if a packet has been received from this robot recently.")};
    return build_type(std::move(ts));
}

PyTypeObject* ClassDef<PyHspoChannel>::build() {
    using namespace hspo::py;
    TypeSpec ts;
    ts.name = "HspoChannel";
    ts.doc = "A channel for receiving HSPO packets of a specific type.";
    ts.basicsize = sizeof(Object<PyHspoChannel>);
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyHspoChannel>)}};
    ts.methods = {
        method("try_recv", &channel_try_recv, METH_NOARGS, "try_recv($self)",
               "Returns the next buffered packet without blocking, or `None` if the buffer is empty."),
        method("wait_for", varargs(&channel_wait_for), METH_VARARGS | METH_KEYWORDS, "wait_for($self, timeout_secs)",
               "Blocks until a packet is received or the timeout elapses."),
        method("recv_all", &channel_recv_all, METH_NOARGS, "recv_all($self)", "Drains and returns all buffered packets."),
        method("clear", &channel_clear, METH_NOARGS, "clear($self)", "Discards all buffered packets."),
        method("received_at", varargs(&channel_received_at), METH_VARARGS | METH_KEYWORDS,
               "received_at($self, packet)",
               "Returns the system time the broker received `packet` as seconds since\nthe Unix epoch, or `None` "
               "if nothing has been received on this stream yet."),
        method("__class_getitem__", &class_getitem, METH_O | METH_CLASS, "__class_getitem__($cls, key)"),
    };
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
