// Python class HmiDriver: construction from an address, connect, disconnect, clear_alarms and status.
#include "hmi/bindings/driver.hpp"

#include "hmi/bindings/asg_interface.hpp"
#include "hmi/bindings/errors.hpp"
#include "hmi/bindings/handle.hpp"
#include "hmi/bindings/ports.hpp"
#include "py/address.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/interrupt.hpp"
#include "py/module_fill.hpp"
#include "py/root_items.hpp"

namespace kelvane::hmi::py {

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

// Used by connect when timeout_secs is not passed.
constexpr double kDefaultTimeoutSecs = 1.0;

// Dereferences the owned driver, which driver_new always creates with make_unique.
HmiDriver& driver_of(PyObject* self) {
    return *value_of<PyHmiDriver>(self).driver;
}
kelvane::py::BorrowFlag& driver_flag(PyObject* self) {
    return borrow_flag<PyHmiDriver>(self);
}

// The addr argument is required. The address variable is first set from the parse of a literal
// only so it holds a value; take_ip_address then overwrites it, and only the AddressText::StrOnly
// form is accepted. A failed conversion returns nullptr before any driver is built.
PyObject* driver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"addr", true}};
    PyObject* given[1];
    if (!bind_args("HmiDriver.__new__()", params, args, kwargs, given)) return nullptr;
    IpAddress addr = *IpAddress::parse("0.0.0.0");
    if (!kelvane::py::take_ip_address(given[0], addr, kelvane::py::AddressText::StrOnly)) return nullptr;
    return kelvane::py::wrap_value(type, PyHmiDriver{std::make_unique<HmiDriver>(addr)});
}

// Both arguments are optional and are converted before the borrow is taken, so bad arguments fail
// without touching the driver. The exclusive borrow keeps shared users such as read, write and
// clear_alarms out while the connect runs. If a signal arrives during the wait, the connect result
// is dropped and the Python error is returned instead.
PyObject* driver_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"timeout_secs", false}, {"thread_config", false}};
    PyObject* given[2];
    if (!bind_args("HmiDriver.connect()", params, args, kwargs, given)) return nullptr;
    double timeout_secs = kDefaultTimeoutSecs;
    if (given[0] != nullptr && !take<double>(given[0], "timeout_secs", timeout_secs)) return nullptr;
    std::optional<ThreadConfig> thread_config;
    if (given[1] != nullptr && !take<std::optional<ThreadConfig>>(given[1], "thread_config", thread_config))
        return nullptr;
    ExclusiveBorrow b(driver_flag(self));
    if (!b) return nullptr;
    kelvane::py::SignalWait signals;
    auto done = driver_of(self).connect(timeout_secs, std::move(thread_config));
    if (signals.raised()) return nullptr;
    if (!done) return raise_connect_error(done.error());
    Py_RETURN_NONE;
}

// Follows the same order as connect: exclusive borrow, signal-aware wait, then error conversion.
// The difference is that a failure goes through raise_hmi_error rather than raise_connect_error.
PyObject* driver_disconnect(PyObject* self, PyObject*) {
    ExclusiveBorrow b(driver_flag(self));
    if (!b) return nullptr;
    kelvane::py::SignalWait signals;  // the runner's end is waited for without the lock
    auto done = driver_of(self).disconnect();
    if (signals.raised()) return nullptr;
    if (!done) return raise_hmi_error(done.error());
    Py_RETURN_NONE;
}

// Needs only a shared borrow. On success it wraps the generic handle with py_caster_null and zero
// for both trailing arguments.
PyObject* driver_clear_alarms(PyObject* self, PyObject*) {
    SharedBorrow b(driver_flag(self));
    if (!b) return nullptr;
    auto handle = driver_of(self).clear_alarms();
    if (!handle) return raise_hmi_error(handle.error());
    return new_hmi_handle(handle->generic(), &py_caster_null, 0, 0);
}

// The status queries take no borrow: they answer at once whatever another thread is doing with the driver.
PyObject* driver_is_connected(PyObject* self, PyObject*) {
    // Reads the flag directly, with no borrow flag involved.
    return PyBool_FromLong(driver_of(self).is_connected());
}

PyObject* driver_has_connection_errored(PyObject* self, PyObject*) {
    return PyBool_FromLong(driver_of(self).has_connection_errored());
}

// Port and index are required, and count defaults to 1. All arguments are converted before the
// shared borrow is taken, and read_py does the read and builds the result.
PyObject* driver_read(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"port", true}, {"index", true}, {"count", false}};
    PyObject* given[3];
    if (!bind_args("HmiDriver.read()", params, args, kwargs, given)) return nullptr;
    DataPortGeneric port;
    uint64_t index = 0;
    uint64_t count = 1;
    if (!take(given[0], "port", port) || !take(given[1], "index", index)) return nullptr;
    if (given[2] != nullptr && !take(given[2], "count", count)) return nullptr;
    SharedBorrow b(driver_flag(self));
    if (!b) return nullptr;
    return read_py(driver_of(self), port, index, count);
}

// write and write_unsafe differ only in the writable check.
template <bool CheckWritable>
PyObject* driver_write(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The name passed to bind_args follows the template flag, so argument errors name the Python
    // method that was called. Only the flag passed on to write_py differs between the two
    // instantiations.
    static const Param params[] = {{"port", true}, {"index", true}, {"value", true}};
    PyObject* given[3];
    if (!bind_args(CheckWritable ? "HmiDriver.write()" : "HmiDriver.write_unsafe()", params, args, kwargs, given))
        return nullptr;
    DataPortGeneric port;
    uint64_t index = 0;
    if (!take(given[0], "port", port) || !take(given[1], "index", index)) return nullptr;
    SharedBorrow b(driver_flag(self));
    if (!b) return nullptr;
    return write_py(driver_of(self), port, index, given[2], CheckWritable);
}

}  // namespace

// Adds HmiDriver to the module, returning false if add_class fails.
bool register_driver(PyObject* module) {
    return kelvane::py::add_class(module, "HmiDriver", class_of<PyHmiDriver>());
}

}  // namespace kelvane::hmi::py

namespace kelvane::py {

// Builds the type as instantiable from Python through driver_new. Destruction goes through
// dealloc_value, which frees the owned driver. Every method taking arguments is wrapped with
// varargs and flagged METH_VARARGS | METH_KEYWORDS. The four register methods are the ones
// declared in asg_interface.hpp.
PyTypeObject* ClassDef<hmi::py::PyHmiDriver>::build() {
    using namespace hmi::py;
    TypeSpec ts;
    ts.name = "HmiDriver";
    ts.signature = "HmiDriver(addr)";
    ts.doc =
        "The main driver struct for interfacing with a FANUC robot via SNPX HMI.\nThis struct manages the "
        "connection to the HMI, sending commands, reading/writing data ports, and registering ASG variables.";
    ts.basicsize = sizeof(Object<PyHmiDriver>);
    ts.instantiable = true;
    ts.slots = {{Py_tp_new, reinterpret_cast<void*>(&driver_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyHmiDriver>)}};
    ts.methods = {
        method("connect", varargs(&driver_connect), METH_VARARGS | METH_KEYWORDS,
               "connect($self, timeout_secs=..., thread_config=None)"),
        method("disconnect", &driver_disconnect, METH_NOARGS, "disconnect($self)"),
        method("clear_alarms", &driver_clear_alarms, METH_NOARGS, "clear_alarms($self)"),
        method("read", varargs(&driver_read), METH_VARARGS | METH_KEYWORDS, "read($self, port, index, count=1)"),
        method("write", varargs(&driver_write<true>), METH_VARARGS | METH_KEYWORDS,
               "write($self, port, index, value)"),
        method("write_unsafe", varargs(&driver_write<false>), METH_VARARGS | METH_KEYWORDS,
               "write_unsafe($self, port, index, value)"),
        method("register_asg", varargs(&driver_register_asg), METH_VARARGS | METH_KEYWORDS,
               "register_asg($self, *args, **kwargs)"),
        method("register_asg_array", varargs(&driver_register_asg_array), METH_VARARGS | METH_KEYWORDS,
               "register_asg_array($self, *args, **kwargs)"),
        method("register_sysvar_asg", varargs(&driver_register_sysvar_asg), METH_VARARGS | METH_KEYWORDS,
               "register_sysvar_asg($self, *args, **kwargs)"),
        method("register_sysvar_asg_array", varargs(&driver_register_sysvar_asg_array),
               METH_VARARGS | METH_KEYWORDS, "register_sysvar_asg_array($self, *args, **kwargs)"),
        method("is_connected", &driver_is_connected, METH_NOARGS, "is_connected($self)"),
        method("has_connection_errored", &driver_has_connection_errored, METH_NOARGS,
               "has_connection_errored($self)"),
    };
    // Returns whatever build_type gives for the filled spec.
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
