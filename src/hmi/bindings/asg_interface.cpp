// Python class AsgInterface: register reads decoded by element kind and count, single-element register
// writes; and the HmiDriver registration calls that read their keywords, place blocks and send "SETASG".
#include "hmi/bindings/asg_interface.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "common/float_text.hpp"
#include "common/logging.hpp"
#include "hmi/bindings/asg_records.hpp"
#include "hmi/bindings/driver.hpp"
#include "hmi/bindings/errors.hpp"
#include "hmi/bindings/handle.hpp"
#include "hmi/proto/asg/asg_codec.hpp"
#include "hmi/proto/asg/asg_table.hpp"
#include "hmi/proto/ports.hpp"
#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/interrupt.hpp"
#include "py/module_fill.hpp"

namespace kelvane::hmi::py {

using asg::AsgTag;
using kelvane::py::bind_args;
using kelvane::py::varargs;
using kelvane::py::borrow_flag;
using kelvane::py::class_of;
using kelvane::py::Conv;
using kelvane::py::ExclusiveBorrow;
using kelvane::py::method;
using kelvane::py::Param;
using kelvane::py::raise;
using kelvane::py::Ref;
using kelvane::py::SharedBorrow;
using kelvane::py::take;
using kelvane::py::value_of;

namespace {

// Target string under which this file's trace events are logged.
constexpr std::string_view kPyTarget = "kelvane::hmi::py";
// One converter row per ASG element kind: value_for_tag handles nine tags, and the read path
// indexes rows by the tag's numeric value, so every tag must convert below this count.
constexpr size_t kTagCount = 9;
// Columns of the converter table; make_asg_interface refuses larger counts, so every registered
// interface has a converter column.
constexpr size_t kMaxCount = 100;
// Wait used for a register assignment when timeout_secs is absent or None.
constexpr Duration kDefaultRegisterWait{0, 16000000};

// Each alternative of the value variant goes through the to_py overload for its own type.
PyObject* value_to_py(const asg::AsgValue& value) {
    return std::visit([](const auto& v) { return kelvane::py::to_py(v); }, value.v);
}

// Converter for count 1: the reply yields a single Python value rather than a one-element list.
template <size_t Tag>
PyObject* asg_py_caster(Message reply, uint16_t start, uint16_t length) {
    auto value = asg::decode_element(static_cast<AsgTag>(Tag), reply, start, length);
    if (!value) return raise_hmi_error(value.error());
    return value_to_py(*value);
}

// Converter for N elements: decodes all N and builds a list; a decode failure raises the HMI
// error, a failed conversion or append returns null with Python's error standing.
template <size_t Tag, size_t N>
PyObject* asg_array_py_caster(Message reply, uint16_t start, uint16_t length) {
    auto values = asg::decode_elements(static_cast<AsgTag>(Tag), reply, start, length, N);
    if (!values) return raise_hmi_error(values.error());
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& v : *values) {
        Ref item = Ref::steal(value_to_py(v));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

template <size_t Tag, size_t... I>
constexpr std::array<PyConverter, kMaxCount> converter_row(std::index_sequence<I...>) {
    return {(I == 0 ? &asg_py_caster<Tag> : &asg_array_py_caster<Tag, I + 1>)...};
}

template <size_t... T>
constexpr std::array<std::array<PyConverter, kMaxCount>, kTagCount> converter_table(
    std::index_sequence<T...>) {
    // Built at compile time: 9 rows of 100 function pointers, each a separate template
    // instantiation.
    return {converter_row<T>(std::make_index_sequence<kMaxCount>{})...};
}

// Row by tag, column by count - 1.
constexpr auto kConverters = converter_table(std::make_index_sequence<kTagCount>{});

PyAsgInterface& interface_of(PyObject* self) {
    return value_of<PyAsgInterface>(self);
}

// The HmiDriver argument, borrowed for shared use by the caller.
HmiDriver* driver_arg(PyObject* o) {
    PyTypeObject* type = class_of<PyHmiDriver>();
    if (type == nullptr) return nullptr;
    // An instance check, so subclasses of HmiDriver are accepted too.
    if (!PyObject_TypeCheck(o, type)) {
        kelvane::py::raise_not_instance(o, "HmiDriver");
        kelvane::py::note_argument("driver");
        return nullptr;
    }
    // Raw pointer into the Python object's driver; it stays usable only while the caller holds the
    // argument and its borrow.
    return value_of<PyHmiDriver>(o).driver.get();
}

// Binds the arguments, then runs `body` with the driver argument and the interface held for shared use. The
// driver, which another thread may hold, is taken first: a call never holds the interface while it waits.
template <size_t N, class F>
PyObject* interface_call(const char* name, const Param (&params)[N], PyObject* self, PyObject* args,
                         PyObject* kwargs, F body) {
    // One slot per parameter, filled by bind_args in parameter order; slot 0 is always the driver.
    PyObject* given[N];
    if (!bind_args(name, params, args, kwargs, given)) return nullptr;
    HmiDriver* driver = driver_arg(given[0]);
    if (driver == nullptr) return nullptr;
    // A shared borrow fails while the driver is exclusively borrowed, as it is throughout a
    // register_* call.
    SharedBorrow b(borrow_flag<PyHmiDriver>(given[0]));
    if (!b) return nullptr;
    // Taken second, after the driver: whichever borrow fails, the call returns null with its error
    // set.
    SharedBorrow own(borrow_flag<PyAsgInterface>(self));
    if (!own) return nullptr;
    const PyAsgInterface& it = interface_of(self);
    // The block is where this driver's table put it; another driver may hold other variables at those
    // registers (its own blocks start at register 1 too), so reaching them through it would read and
    // overwrite the wrong variable.
    if (driver->asg_table().find(it.entry->var_name) != it.entry)
        return raise(PyExc_ValueError,
                     "ASG variable " + it.entry->var_name + " is not registered on this driver");
    // Both borrows are held until body returns, so the entry cannot change under it.
    return body(*driver, it, given);
}

PyObject* interface_read(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"driver", true}};
    // Returns a handle at once; the reply is decoded later by the converter chosen below.
    return interface_call(
        "AsgInterface.read()", params, self, args, kwargs,
        [](HmiDriver& driver, const PyAsgInterface& it, PyObject**) -> PyObject* {
            // Refused before the read goes out: nobody could take its reply.
            if (it.count == 0 || it.count > kMaxCount)
                return raise(PyExc_ValueError, "Unsupported array size for Asg array caster");
            // Reads the whole register block of the entry, entry->size registers from its address,
            // whatever the element count.
            auto handle = read_register_array(driver, it.entry->address, it.entry->size);
            if (!handle) return raise_hmi_error(handle.error());
            // Picks the decoder by kind and count: an entry whose tag converts to 2 with count 5
            // gets kConverters[2][4], that is asg_array_py_caster<2, 5>.
            const PyConverter converter = kConverters[static_cast<size_t>(it.entry->tag)][it.count - 1];
            // The entry's slice range travels with the handle together with the converter.
            return new_hmi_handle(handle->generic(), converter, it.entry->var_slice_range.first,
                                  it.entry->var_slice_range.second);
        });
}

// Converts with take, whose errors name the argument "value"; `out` is untouched on failure.
template <class T>
bool take_element(PyObject* o, asg::AsgValue& out) {
    T v{};
    if (!take(o, "value", v)) return false;
    out.v = std::move(v);
    return true;
}

// The Python value is converted to the C++ type that the entry's tag stands for.
bool value_for_tag(AsgTag tag, PyObject* o, asg::AsgValue& out) {
    switch (tag) {
        case AsgTag::Integer:
            return take_element<int32_t>(o, out);
        case AsgTag::Short:
            return take_element<int16_t>(o, out);
        case AsgTag::Byte:
            return take_element<int8_t>(o, out);
        // Real goes through double and is narrowed to float, since the controller holds single
        // precision.
        case AsgTag::Real: {
            double d = 0;
            if (!take(o, "value", d)) return false;
            const float f = json::narrow_to_f32(d);
            // A finite value beyond the single-precision range would reach the controller as an infinity.
            if (std::isfinite(d) && !std::isfinite(f)) {
                raise(PyExc_OverflowError, "value out of range of a 32-bit float");
                return false;
            }
            out.v = f;
            return true;
        }
        case AsgTag::Bool:
            return take_element<bool>(o, out);
        case AsgTag::String:
            return take_element<std::string>(o, out);
        case AsgTag::Position:
            return take_element<asg::PositionData>(o, out);
        case AsgTag::Alarm:
            return take_element<asg::AlarmData>(o, out);
        case AsgTag::Program:
            return take_element<asg::ProgramStatus>(o, out);
    }
    // Reached only for a tag value outside the enumerators listed above.
    raise(PyExc_TypeError, "Unsupported ASG element kind");
    return false;
}

PyObject* interface_write(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"driver", true}, {"value", true}};
    return interface_call(
        "AsgInterface.write()", params, self, args, kwargs,
        [](HmiDriver& driver, const PyAsgInterface& it, PyObject** given) -> PyObject* {
            // The writable flag comes from the plan made at registration, not from the driver.
            if (!it.writable) return raise(PyExc_PermissionError, "This ASG variable is read-only");
            asg::AsgValue value;
            if (!value_for_tag(it.entry->tag, given[1], value)) return nullptr;
            // Encodes the value as register words; a value needing fewer words than the block
            // writes only its leading registers.
            const std::vector<int16_t> words = asg::element_words(value);
            // Registers past the block may belong to another variable: never write beyond it.
            if (words.size() > it.entry->size)
                return raise(PyExc_ValueError, "ASG value does not fit in the variable's register block");
            // The write starts at the block's first register; for example a 5-word value against a
            // 4-register block never gets here.
            auto handle = write_words_unsafe(driver, DataPortVariants::Register, it.entry->address, words);
            if (!handle) return raise_hmi_error(handle.error());
            // The write's reply is given the null converter rather than an element decoder.
            return new_hmi_handle(handle->generic(), &py_caster_null, it.entry->var_slice_range.first,
                                  it.entry->var_slice_range.second);
        });
}

// ---- keyword readers

PyObject* kwarg(PyObject* kwargs, const char* name) {
    // Borrowed reference from the keyword dict; null when the key is absent or no keywords were
    // passed, with no error set.
    return kwargs == nullptr ? nullptr : PyDict_GetItemString(kwargs, name);
}

template <class T>
bool require_kwarg(PyObject* kwargs, const char* name, T& out) {
    PyObject* v = kwarg(kwargs, name);
    if (v == nullptr) {
        raise(PyExc_KeyError, std::string("Missing required keyword argument '") + name + "'");
        return false;
    }
    return take(v, name, out);
}

bool optional_group(PyObject* kwargs, std::optional<uint8_t>& out) {
    PyObject* v = kwarg(kwargs, "group");
    // Absent or None leaves `out` empty.
    if (v == nullptr || v == Py_None) return true;
    uint8_t g = 0;
    if (!take(v, "group", g)) return false;
    out = g;
    return true;
}

// Absent or None leaves `out` empty; only a tuple of exactly two items is taken, a list is
// refused.
bool extract_range_kwarg(PyObject* kwargs, std::optional<asg::SliceRange>& out) {
    PyObject* v = kwarg(kwargs, "range");
    if (v == nullptr || v == Py_None) return true;
    if (!PyTuple_Check(v)) {
        kelvane::py::raise_not_instance(v, "tuple");
        kelvane::py::note_argument("range");
        return false;
    }
    if (PyTuple_GET_SIZE(v) != 2) {
        raise(PyExc_ValueError,
              "expected tuple of length 2, but got tuple of length " + std::to_string(PyTuple_GET_SIZE(v)));
        return false;
    }
    asg::SliceRange r{0, 0};
    // `out` is set only when both items convert, so a failed second item leaves no half-filled
    // range.
    if (!take(PyTuple_GET_ITEM(v, 0), "range", r.first) || !take(PyTuple_GET_ITEM(v, 1), "range", r.second))
        return false;
    out = r;
    return true;
}

bool timeout_kwarg(PyObject* kwargs, Duration& out) {
    PyObject* v = kwarg(kwargs, "timeout_secs");
    // The default is stored first, so every early return with success leaves a valid wait.
    out = kDefaultRegisterWait;
    if (v == nullptr || v == Py_None) return true;
    double secs = 0;
    if (!take(v, "timeout_secs", secs)) return false;
    auto d = duration_from_secs(secs);
    // duration_from_secs gives no value for a count it refuses, reported as a non-positive
    // timeout.
    if (!d) {
        raise_hmi_error(HmiError::other("timeout_secs must be positive"));
        return false;
    }
    out = *d;
    return true;
}

bool is_class(PyObject* o, PyTypeObject* type) {
    // Identity with the class object itself, not an instance check: `str` matches PyUnicode_Type
    // but "abc" does not; a null type never matches.
    return type != nullptr && o == reinterpret_cast<PyObject*>(type);
}

// ---- placing

PyObject* make_asg_interface(HmiDriver& driver, const asg::AsgArgs& args, uint64_t count, Duration wait) {
    // An interface over more elements could never be read: refused before anything is sent.
    if (count > kMaxCount) return raise(PyExc_ValueError, "ASG arrays hold at most 100 elements");
    // The plan gives the entry to place and whether the resulting interface may write.
    const asg::EntryPlan plan = asg::plan_entry(args);
    KV_LOG(log::Level::Trace, kPyTarget, "Making ASG interface", {"entry", asg::entry_text(plan.entry)});
    // A variable already on this driver's table is reused as is and nothing is sent; count and
    // writable still come from this call.
    if (auto found = driver.asg_table().find(plan.entry.var_name))
        return new_asg_interface(std::move(found), count, plan.writable);
    std::expected<asg::AsgEntry, HmiError> placed;
    if (const asg::AsgEntry* held = driver.asg_table().reserved(plan.entry.var_name))
        placed = *held;  // an earlier assignment went unconfirmed: the variable takes its own block back
    else
        placed = driver.asg_table().place(plan.entry, count);
    // A placing failure raises before any command goes out.
    if (!placed) return raise_hmi_error(placed.error());
    // Signals are watched for the duration of the wait for the controller's confirmation.
    kelvane::py::SignalWait signals;
    auto entry = driver.send_asg_cmd(std::move(*placed), wait);
    // When a signal handler raised during the wait, that exception is what the call returns with
    // and the result of send_asg_cmd is dropped.
    if (signals.raised()) return nullptr;
    if (!entry) return raise_hmi_error(entry.error());
    // Only an entry confirmed by send_asg_cmd becomes an interface.
    return new_asg_interface(std::move(*entry), count, plan.writable);
}

// The name goes into "SETASG" unchanged, where a blank ends a field and a CR starts the next command: such
// a name would assign something else or smuggle in a command of its own.
bool check_sysvar_name(PyObject* kwargs) {
    // Runs only after require_kwarg read "name" as text, so the key is present and holds a str.
    PyObject* name = kwarg(kwargs, "name");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    if (n == 0) {
        raise(PyExc_ValueError, "System variable name must not be empty");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        // Refuses C0 controls, DEL, C1 controls and any Unicode whitespace; "A B" fails at index
        // 1.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || Py_UNICODE_ISSPACE(c)) {
            raise(PyExc_ValueError, "System variable name must not hold blanks or control characters");
            return false;
        }
    }
    return true;
}

// The I/O records: the signal is the kind argument itself.
template <class Args>
bool io_args(PyObject* kind, PyObject* kwargs, asg::AsgArgs& out) {
    // The kind argument is a signal value, so it becomes the record's signal while index and
    // simulation come from keywords.
    Args a;
    if (!take(kind, "kind", a.signal) || !require_kwarg(kwargs, "index", a.index) ||
        !require_kwarg(kwargs, "simulation", a.simulation))
        return false;
    out = a;
    return true;
}

// The records of the register kinds; `current` picks the current position over a position register.
bool register_kind_args(PyObject* kind, std::optional<bool> current, PyObject* kwargs, asg::AsgArgs& out) {
    // The PositionData class picks a position record: CurPosArgs with a frame when `current` is
    // true, PosRegArgs with an index otherwise.
    if (is_class(kind, class_of<asg::PositionData>())) {
        if (current.value_or(false)) {
            asg::CurPosArgs a;
            if (!require_kwarg(kwargs, "frame", a.frame) || !optional_group(kwargs, a.group) ||
                !extract_range_kwarg(kwargs, a.range))
                return false;
            out = a;
        } else {
            asg::PosRegArgs a;
            if (!require_kwarg(kwargs, "index", a.index) || !optional_group(kwargs, a.group) ||
                !extract_range_kwarg(kwargs, a.range))
                return false;
            out = a;
        }
        return true;
    }
    // The I/O kinds are matched by the argument's type, since they are passed as signal values,
    // unlike the other kinds, which are passed as classes.
    if (Py_TYPE(kind) == class_of<asg::BoolIoSignal>()) return io_args<asg::BoolIoArgs>(kind, kwargs, out);
    if (Py_TYPE(kind) == class_of<asg::IntIoSignal>()) return io_args<asg::IntIoArgs>(kind, kwargs, out);
    if (is_class(kind, class_of<asg::AlarmData>())) {
        asg::AlarmArgs a;
        if (!require_kwarg(kwargs, "source", a.source) || !require_kwarg(kwargs, "line", a.line) ||
            !extract_range_kwarg(kwargs, a.range))
            return false;
        out = a;
        return true;
    }
    if (is_class(kind, class_of<asg::ProgramStatus>())) {
        asg::ProgramStatusArgs a;
        if (!require_kwarg(kwargs, "task", a.task) || !require_kwarg(kwargs, "kind", a.kind) ||
            !extract_range_kwarg(kwargs, a.range))
            return false;
        out = a;
        return true;
    }
    // `str` selects a string register, `float` a numeric register; both take only an index and an
    // optional range.
    if (is_class(kind, &PyUnicode_Type) || is_class(kind, &PyFloat_Type)) {
        std::optional<asg::SliceRange> range;
        uint16_t index = 0;
        if (!require_kwarg(kwargs, "index", index) || !extract_range_kwarg(kwargs, range)) return false;
        if (is_class(kind, &PyUnicode_Type))
            out = asg::StringRegArgs{index, range};
        else
            out = asg::NumRegArgs{index, range};
        return true;
    }
    // Any other kind, including an instance where a class is expected, ends here.
    raise(PyExc_TypeError, "Unsupported ASG type for register_asg");
    return false;
}

PyObject* register_common(PyObject* self, PyObject* args, PyObject* kwargs, bool array) {
    // Held exclusively for the whole registration, so read and write calls on this driver fail
    // meanwhile rather than see a half-placed table.
    ExclusiveBorrow b(borrow_flag<PyHmiDriver>(self));
    if (!b) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    uint64_t count = 1;
    std::optional<bool> current;
    if (array) {
        // The array form is always (kind, count), so PositionData arrays never take the
        // current-position flag.
        if (n != 2)
            return raise(PyExc_TypeError, "register_asg_array() expects exactly two positional arguments");
        if (!take(PyTuple_GET_ITEM(args, 1), "count", count)) return nullptr;
    } else {
        if (n == 0)
            return raise(PyExc_TypeError,
                         "register_asg(PositionData) expects atleast one positional type argument");
        if (n > 2) return raise(PyExc_TypeError, "register_asg() expects at most two positional arguments");
        // Only PositionData accepts a second positional argument in the single form.
        if (n == 2 && !is_class(PyTuple_GET_ITEM(args, 0), class_of<asg::PositionData>()))
            return raise(PyExc_TypeError,
                         "Two positional arguments are only supported for PositionData type");
    }
    Duration wait;
    // The timeout is read before the kind's keywords, so a bad timeout is reported first.
    if (!timeout_kwarg(kwargs, wait)) return nullptr;
    PyObject* kind = PyTuple_GET_ITEM(args, 0);
    if (!array && is_class(kind, class_of<asg::PositionData>())) {
        PyObject* second = n == 2 ? PyTuple_GET_ITEM(args, 1) : nullptr;
        // Checked by identity, so 1 or 0 is refused; register_asg(PositionData) alone also lands
        // here, since the flag is then missing.
        if (second != Py_True && second != Py_False)
            return raise(
                PyExc_TypeError,
                "Second positional argument must be a boolean indicating whether to use current position");
        current = second == Py_True;
    }
    asg::AsgArgs record;
    if (!register_kind_args(kind, current, kwargs, record)) return nullptr;
    // `b` keeps the exclusive borrow until the interface is made.
    return make_asg_interface(*value_of<PyHmiDriver>(self).driver, record, count, wait);
}

PyObject* register_sysvar_common(PyObject* self, PyObject* args, PyObject* kwargs, bool array) {
    // Same exclusive borrow as register_common, for the same reason.
    ExclusiveBorrow b(borrow_flag<PyHmiDriver>(self));
    if (!b) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    uint64_t count = 1;
    if (array) {
        if (n != 2)
            return raise(PyExc_TypeError,
                         "register_sysvar_asg_array() expects exactly two positional arguments");
        if (!take(PyTuple_GET_ITEM(args, 1), "count", count)) return nullptr;
    } else if (n != 1) {
        return raise(PyExc_TypeError, "register_sysvar_asg() expects exactly one positional type argument");
    }
    asg::SysVarArgs record;
    Duration wait;
    // The name check runs only after require_kwarg succeeded; short-circuit order keeps it from
    // reading a missing key.
    if (!require_kwarg(kwargs, "name", record.name) || !check_sysvar_name(kwargs) ||
        !extract_range_kwarg(kwargs, record.range) || !timeout_kwarg(kwargs, wait))
        return nullptr;
    PyObject* type = PyTuple_GET_ITEM(args, 0);
    // Each type is matched by identity with its class, so a subclass of int or an instance is
    // refused.
    if (is_class(type, &PyBool_Type))
        record.type = asg::SysVarType::Bool;
    else if (is_class(type, &PyLong_Type))
        record.type = asg::SysVarType::Integer;
    else if (is_class(type, &PyFloat_Type))
        record.type = asg::SysVarType::Real;
    else if (is_class(type, &PyUnicode_Type))
        record.type = asg::SysVarType::String;
    else if (is_class(type, class_of<asg::PositionData>()))
        record.type = asg::SysVarType::Position;
    else
        return raise(PyExc_TypeError, array ? "Unsupported system variable type for register_sysvar_asg_array"
                                            : "Unsupported system variable type for register_sysvar_asg");
    // Uses the same placing path as the other register kinds.
    return make_asg_interface(*value_of<PyHmiDriver>(self).driver, record, count, wait);
}

}  // namespace

// Wraps the shared entry with the count and writable flag chosen at registration.
PyObject* new_asg_interface(std::shared_ptr<const asg::AsgEntry> entry, uint64_t count, bool writable) {
    return kelvane::py::wrap_value(class_of<PyAsgInterface>(),
                                   PyAsgInterface{std::move(entry), count, writable});
}

// Single-element register; the array variants below differ only in the flag passed on.
PyObject* driver_register_asg(PyObject* self, PyObject* args, PyObject* kwargs) {
    return register_common(self, args, kwargs, false);
}
PyObject* driver_register_asg_array(PyObject* self, PyObject* args, PyObject* kwargs) {
    return register_common(self, args, kwargs, true);
}
PyObject* driver_register_sysvar_asg(PyObject* self, PyObject* args, PyObject* kwargs) {
    return register_sysvar_common(self, args, kwargs, false);
}
PyObject* driver_register_sysvar_asg_array(PyObject* self, PyObject* args, PyObject* kwargs) {
    return register_sysvar_common(self, args, kwargs, true);
}

// Adds the class to the module under the name AsgInterface; false reports failure.
bool register_asg_interface(PyObject* module) {
    return kelvane::py::add_class(module, "AsgInterface", class_of<PyAsgInterface>());
}

}  // namespace kelvane::hmi::py

namespace kelvane::py {

PyTypeObject* ClassDef<hmi::py::PyAsgInterface>::build() {
    using namespace hmi::py;
    TypeSpec ts;
    ts.name = "AsgInterface";
    ts.basicsize = sizeof(Object<PyAsgInterface>);
    // Deallocation destroys the wrapped value, releasing its share of the entry.
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<PyAsgInterface>)}};
    // Both methods take positional and keyword arguments; the strings give Python their
    // signatures.
    ts.methods = {
        method("read", varargs(&interface_read), METH_VARARGS | METH_KEYWORDS, "read($self, driver)"),
        method("write", varargs(&interface_write), METH_VARARGS | METH_KEYWORDS,
               "write($self, driver, value)"),
    };
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
