// Python classes RmiDriver (connect, disconnect, status, send) and RmiDriverConfig (arguments, checks,
// properties).
#include "rmi/bindings/driver.hpp"

#include <string>
#include <vector>

#include "py/address.hpp"
#include "py/args.hpp"
#include "py/interrupt.hpp"
#include "py/module_fill.hpp"
#include "py/root_items.hpp"
#include "rmi/bindings/commands.hpp"
#include "rmi/bindings/communication.hpp"
#include "rmi/bindings/errors.hpp"
#include "rmi/bindings/handles.hpp"
#include "rmi/bindings/options.hpp"
#include "rmi/bindings/packets.hpp"

namespace kelvane::rmi::py {

using kelvane::py::bind_args;
using kelvane::py::varargs;
using kelvane::py::borrow_flag;
using kelvane::py::class_of;
using kelvane::py::ExclusiveBorrow;
using kelvane::py::method;
using kelvane::py::note_argument;
using kelvane::py::Param;
using kelvane::py::raise;
using kelvane::py::Ref;
using kelvane::py::SharedBorrow;
using kelvane::py::take;
using kelvane::py::to_py;
using kelvane::py::value_of;

namespace {

// ---- argument conversions of RmiDriverConfig


// ---- RmiDriverConfig

using rmi::RmiDriverConfig;

// Every caller in this file holds a shared or exclusive borrow on the config object for as long as
// it uses the returned reference.
RmiDriverConfig& config_of(PyObject* self) {
    return value_of<RmiDriverConfig>(self);
}

// Only "address" is required. Each optional argument is converted only when given, so an omitted
// one keeps the class default set just below. RmiDriverConfig::create then checks the values
// together, and nothing is wrapped if it refuses them.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"address", true},
                                   {"expected_major_version", false},
                                   {"software_options", false},
                                   {"buffer_cnt", false},
                                   {"timeout_secs", false}};
    PyObject* given[5];
    if (!bind_args("RmiDriverConfig.__new__()", params, args, kwargs, given)) return nullptr;
    IpAddress address = *IpAddress::parse("0.0.0.0");
    uint8_t expected_major = RmiDriverConfig::kDefaultExpectedMajorVersion;
    std::vector<SoftwareOptions> options;
    uint8_t buffer_cnt = RmiDriverConfig::kDefaultBufferCnt;
    double timeout_secs = RmiDriverConfig::kDefaultTimeoutSecs;
    // take_ip_address is not given an argument name the way take is, so the note naming "address"
    // is added here on failure.
    if (!kelvane::py::take_ip_address(given[0], address)) {
        note_argument("address");
        return nullptr;
    }
    // An omitted argument arrives as nullptr from bind_args, and that is what the nullptr tests
    // check for.
    if (given[1] != nullptr && !take<uint8_t>(given[1], "expected_major_version", expected_major))
        return nullptr;
    // software_options also accepts None, which leaves the empty option list in place.
    if (given[2] != nullptr && given[2] != Py_None &&
        !take<std::vector<SoftwareOptions>>(given[2], "software_options", options))
        return nullptr;
    if (given[3] != nullptr && !take<uint8_t>(given[3], "buffer_cnt", buffer_cnt)) return nullptr;
    if (given[4] != nullptr && !take<double>(given[4], "timeout_secs", timeout_secs)) return nullptr;
    auto config =
        RmiDriverConfig::create(address, expected_major, std::move(options), buffer_cnt, timeout_secs);
    // A refused combination, such as a buffer count or timeout that create rejects, becomes the
    // Python exception mapped from its RmiError.
    if (!config) return raise_rmi_error(config.error());
    // The validated config is moved into a new instance of the type CPython asked for.
    return kelvane::py::wrap_value(type, std::move(*config));
}

// Property plumbing: reads under a shared borrow; writes refuse deletion, convert, then store under an
// exclusive borrow (a refused value leaves the stored one).
int no_deleter() {
    // CPython calls a setter with a null value for `del obj.attr`. This turns that into
    // AttributeError and returns -1, as the setter protocol requires.
    raise(PyExc_AttributeError, "property has no deleter");
    return -1;
}

// The reads share the borrow with each other, so they may overlap. A refused borrow, such as one
// while a write holds it, returns nullptr with the borrow's error.
template <class Read>
PyObject* read_config(PyObject* self, Read&& read) {
    SharedBorrow b(borrow_flag<RmiDriverConfig>(self));
    if (!b) return nullptr;
    return read(config_of(self));
}

// `write` returns std::expected<void, RmiError>. A refused value becomes the mapped Python
// exception and -1, and success gives 0. The setters convert their Python value before calling
// this, so a bad type never takes the exclusive borrow.
template <class Write>
int write_config(PyObject* self, Write&& write) {
    ExclusiveBorrow b(borrow_flag<RmiDriverConfig>(self));
    if (!b) return -1;
    auto done = write(config_of(self));
    if (!done) {
        raise_rmi_error(done.error());
        return -1;
    }
    return 0;
}

PyObject* get_address(PyObject* self, void*) {
    return read_config(self, [](const RmiDriverConfig& c) { return kelvane::py::new_str(c.address_text()); });
}
// Unlike the constructor, this setter takes a plain str and leaves parsing to set_address_text,
// whose refusal is raised as an RmiError.
int set_address(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return no_deleter();
    std::string text;
    if (!take<std::string>(value, "address", text)) return -1;
    return write_config(self, [&](RmiDriverConfig& c) { return c.set_address_text(text); });
}

PyObject* get_expected_major(PyObject* self, void*) {
    return read_config(self, [](const RmiDriverConfig& c) { return to_py(c.expected_major_version()); });
}
// The lambda is given an explicit expected return type so that write_config's `!done` check
// compiles, even though this setter cannot fail once take<uint8_t> has accepted the value.
int set_expected_major(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return no_deleter();
    uint8_t v = 0;
    if (!take<uint8_t>(value, "expected_major_version", v)) return -1;
    return write_config(self, [&](RmiDriverConfig& c) -> std::expected<void, RmiError> {
        c.set_expected_major_version(v);
        return {};
    });
}

PyObject* get_options(PyObject* self, void*) {
    return read_config(self, [](const RmiDriverConfig& c) { return to_py(c.software_options()); });
}
// There is no None check here, unlike config_new, so None goes to
// take<std::vector<SoftwareOptions>> as it is.
int set_options(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return no_deleter();
    std::vector<SoftwareOptions> options;
    if (!take<std::vector<SoftwareOptions>>(value, "software_options", options)) return -1;
    return write_config(self, [&](RmiDriverConfig& c) -> std::expected<void, RmiError> {
        c.set_software_options(std::move(options));
        return {};
    });
}

PyObject* get_buffer_cnt(PyObject* self, void*) {
    return read_config(self, [](const RmiDriverConfig& c) { return to_py(c.buffer_cnt()); });
}
// set_buffer_cnt may refuse the value. The old count then stays and the error is raised.
int set_buffer_cnt(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return no_deleter();
    uint8_t v = 0;
    if (!take<uint8_t>(value, "buffer_cnt", v)) return -1;
    return write_config(self, [&](RmiDriverConfig& c) { return c.set_buffer_cnt(v); });
}

PyObject* get_timeout(PyObject* self, void*) {
    return read_config(self, [](const RmiDriverConfig& c) { return PyFloat_FromDouble(c.timeout_secs()); });
}
// set_timeout_secs may refuse the value, and the stored timeout is then left unchanged.
int set_timeout(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return no_deleter();
    double v = 0;
    if (!take<double>(value, "timeout_secs", v)) return -1;
    return write_config(self, [&](RmiDriverConfig& c) { return c.set_timeout_secs(v); });
}

// ---- RmiDriver

RmiDriver& driver_of(PyObject* self) {
    // This takes no borrow itself. The status queries call it bare, and the other methods take
    // driver_flag first.
    return *value_of<PyRmiDriver>(self).driver;
}
// connect and disconnect take this flag exclusively, while send and send_full_reset share it.
kelvane::py::BorrowFlag& driver_flag(PyObject* self) {
    return borrow_flag<PyRmiDriver>(self);
}

// The argument must be an RmiDriverConfig or an instance of a subclass. The config is held under a
// shared borrow while the driver is built from it, so no property write can happen during
// construction.
PyObject* driver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"config", true}};
    PyObject* given[1];
    if (!bind_args("RmiDriver.__new__()", params, args, kwargs, given)) return nullptr;
    PyTypeObject* config_type = class_of<RmiDriverConfig>();
    // class_of returns nullptr when the class cannot be built, and the error it set is returned.
    if (config_type == nullptr) return nullptr;
    const int is_config = PyObject_IsInstance(given[0], reinterpret_cast<PyObject*>(config_type));
    // PyObject_IsInstance returns -1 on error and 0 for a non-instance. Only the 0 case gets the
    // TypeError with the "config" note.
    if (is_config < 0) return nullptr;
    if (is_config == 0) {
        kelvane::py::raise_not_instance(given[0], "RmiDriverConfig");
        note_argument("config");
        return nullptr;
    }
    SharedBorrow b(borrow_flag<RmiDriverConfig>(given[0]));
    if (!b) return nullptr;
    return kelvane::py::wrap_value(type, PyRmiDriver{std::make_unique<RmiDriver>(config_of(given[0]))});
}

// The exclusive borrow shuts out sends and other connects or disconnects for the whole connect.
// thread_config is converted after the borrow is taken.
PyObject* driver_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"thread_config", false}};
    PyObject* given[1];
    if (!bind_args("RmiDriver.connect()", params, args, kwargs, given)) return nullptr;
    ExclusiveBorrow b(driver_flag(self));
    if (!b) return nullptr;
    std::optional<ThreadConfig> thread_config;
    if (given[0] != nullptr && !take<std::optional<ThreadConfig>>(given[0], "thread_config", thread_config))
        return nullptr;
    kelvane::py::SignalWait signals;
    auto reply = driver_of(self).connect(std::move(thread_config));
    // A signal handler that raised during the wait, such as Ctrl-C, wins over the result. The
    // reply is dropped even if connect succeeded.
    if (signals.raised()) return nullptr;
    if (!reply) return raise_rmi_error(reply.error());
    // A successful connect returns its reply as a Python object. Errors are raised through
    // raise_rmi_error just above.
    return to_py(*reply);
}

// This returns an RmiHandle whose typed reply is built with FrcDisconnectResponse.
PyObject* driver_disconnect(PyObject* self, PyObject*) {
    ExclusiveBorrow b(driver_flag(self));
    if (!b) return nullptr;
    // The runner's last write and its end are waited for without the lock; Ctrl-C gives up the last write.
    kelvane::py::SignalWait signals;
    auto handle = driver_of(self).disconnect();
    if (signals.raised()) return nullptr;
    if (!handle) return raise_rmi_error(handle.error());
    PyTypeObject* reply_class = class_of<FrcDisconnectResponse>();
    if (reply_class == nullptr) return nullptr;
    return new_rmi_handle(std::move(*handle), reinterpret_cast<PyObject*>(reply_class));
}

// The status queries take no borrow: they answer at once whatever another thread is doing with the driver.
PyObject* driver_is_connected(PyObject* self, PyObject*) {
    return PyBool_FromLong(driver_of(self).is_connected());
}

PyObject* driver_has_connection_errored(PyObject* self, PyObject*) {
    return PyBool_FromLong(driver_of(self).has_connection_errored());
}

// None until the driver has a version. Otherwise it is a 2-tuple of the two parts as Python ints.
PyObject* driver_version(PyObject* self, PyObject*) {
    const auto version = driver_of(self).version();
    if (!version) Py_RETURN_NONE;
    return Py_BuildValue("(II)", static_cast<unsigned>(version->first),
                         static_cast<unsigned>(version->second));
}

// The packet is duck-typed. Its into_send_packet() gives the envelope, and its type's
// counterpart_typeinfo() gives the reply class. Both are resolved before send_generic, so a packet
// that fails either step is never sent. The shared borrow lets several threads send at once but
// not during connect or disconnect.
PyObject* driver_send(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"packet", true}};
    PyObject* given[1];
    if (!bind_args("RmiDriver.send()", params, args, kwargs, given)) return nullptr;
    SharedBorrow b(driver_flag(self));
    if (!b) return nullptr;
    PyObject* packet = given[0];
    // The method names are made once: this runs for every request.
    static PyObject* const into_send_packet = PyUnicode_InternFromString("into_send_packet");
    static PyObject* const counterpart_typeinfo = PyUnicode_InternFromString("counterpart_typeinfo");
    // If interning fails, the call returns nullptr with that error.
    if (into_send_packet == nullptr || counterpart_typeinfo == nullptr) return nullptr;
    Ref envelope_obj = Ref::steal(PyObject_CallMethodNoArgs(packet, into_send_packet));
    if (!envelope_obj) return nullptr;
    SendPacket envelope{};
    // The envelope object must convert to a SendPacket, or the send stops with the conversion
    // error.
    if (!kelvane::py::Conv<SendPacket>::take(envelope_obj.get(), envelope)) return nullptr;
    Ref reply_class = Ref::steal(
        PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(packet)), counterpart_typeinfo));
    if (!reply_class) return nullptr;
    // The counterpart must be a type object, since the handle later calls from_response_packet on
    // it for every reply.
    if (!PyType_Check(reply_class.get())) return kelvane::py::raise_not_instance(reply_class.get(), "type");
    auto handle = driver_of(self).send_generic(std::move(envelope));
    if (!handle) return raise_rmi_error(handle.error());
    // The handle keeps the reply class, so wait() and get() on it return that class's objects.
    return new_rmi_handle(std::move(*handle), reply_class.get());
}

// The sequence sends a reset and waits up to kFullResetWaitLimit. Its handle converts replies with
// FrcResetResponse.
PyObject* driver_send_full_reset(PyObject* self, PyObject*) {
    SharedBorrow b(driver_flag(self));
    if (!b) return nullptr;
    // Lent while each reply is waited for: a disconnect from another thread meanwhile ends the sequence.
    kelvane::py::BorrowLoan loan(b);
    kelvane::py::SignalWait signals;
    auto handle = driver_of(self).send_full_reset(kFullResetWaitLimit, &loan);
    // Besides a signal, any Python error left during the wait, for example through the loan,
    // aborts the call before the result is read.
    if (signals.raised() || PyErr_Occurred()) return nullptr;
    if (!handle) return raise_rmi_error(handle.error());
    PyTypeObject* reply_class = class_of<FrcResetResponse>();
    if (reply_class == nullptr) return nullptr;
    return new_rmi_handle(std::move(*handle), reinterpret_cast<PyObject*>(reply_class));
}

}  // namespace

// The && stops at the first failure, so RmiDriverConfig is not added if RmiDriver fails.
bool register_driver(PyObject* module) {
    return kelvane::py::add_class(module, "RmiDriver", class_of<PyRmiDriver>()) &&
           kelvane::py::add_class(module, "RmiDriverConfig", class_of<RmiDriverConfig>());
}

}  // namespace kelvane::rmi::py

namespace kelvane::py {

// The signature is a fixed string, so the defaults it shows must be kept matching the kDefault
// constants that config_new uses.
PyTypeObject* ClassDef<rmi::RmiDriverConfig>::build() {
    using namespace rmi::py;
    TypeSpec ts;
    ts.name = "RmiDriverConfig";
    ts.signature =
        "RmiDriverConfig(address, expected_major_version=7, software_options=None, buffer_cnt=8, "
        "timeout_secs=2.0)";
    ts.doc = "Connection settings for an [`RmiDriver`].";
    ts.basicsize = sizeof(Object<rmi::RmiDriverConfig>);
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&config_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<rmi::RmiDriverConfig>)}};
    // Each property routes through read_config or write_config, so reads share and writes take the
    // config's borrow flag. address and timeout_secs carry no docstring.
    ts.getset = {
        PyGetSetDef{"address", &get_address, &set_address, nullptr, nullptr},
        PyGetSetDef{"expected_major_version", &get_expected_major, &set_expected_major,
                    "Minimum RMI major version the controller must report at connect.", nullptr},
        PyGetSetDef{"software_options", &get_options, &set_options,
                    "Installed software options, used to validate feature-gated packet fields.", nullptr},
        PyGetSetDef{"buffer_cnt", &get_buffer_cnt, &set_buffer_cnt,
                    "Maximum number of requests in flight before sends are held back.", nullptr},
        PyGetSetDef{"timeout_secs", &get_timeout, &set_timeout, nullptr, nullptr},
    };
    return build_type(std::move(ts));
}

// Methods that accept keywords go through varargs(). The no-argument ones take METH_NOARGS
// directly.
PyTypeObject* ClassDef<rmi::py::PyRmiDriver>::build() {
    using namespace rmi::py;
    TypeSpec ts;
    ts.name = "RmiDriver";
    ts.signature = "RmiDriver(config)";
    ts.basicsize = sizeof(Object<PyRmiDriver>);
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&driver_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyRmiDriver>)}};
    ts.methods = {
        method("connect", varargs(&driver_connect), METH_VARARGS | METH_KEYWORDS,
               "connect($self, thread_config=None)"),
        method("disconnect", &driver_disconnect, METH_NOARGS, "disconnect($self)"),
        method("is_connected", &driver_is_connected, METH_NOARGS, "is_connected($self)"),
        method("has_connection_errored", &driver_has_connection_errored, METH_NOARGS,
               "has_connection_errored($self)"),
        method("version", &driver_version, METH_NOARGS, "version($self)"),
        method("send", varargs(&driver_send), METH_VARARGS | METH_KEYWORDS, "send($self, packet)"),
        method("send_full_reset", &driver_send_full_reset, METH_NOARGS, "send_full_reset($self)"),
    };
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
