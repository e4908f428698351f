// Data-port classes and constants, the checked conversion of written values, and the read and write bodies.
#include "hmi/bindings/ports.hpp"

#include <climits>
#include <string>
#include <vector>

#include "hmi/bindings/errors.hpp"
#include "hmi/bindings/handle.hpp"
#include "py/convert.hpp"
#include "py/module_fill.hpp"

namespace kelvane::hmi::py {

using kelvane::py::class_of;
using kelvane::py::kIntRange;
using kelvane::py::raise;
using kelvane::py::Ref;

namespace {

// An index or count beyond what the wire can carry is a ValueError; every other error keeps its HMI form.
std::nullptr_t raise_port_error(const HmiError& error) {
    // plan_read and the write functions report a too-large index or count as InvalidIntSize.
    // Python callers get a ValueError with the kIntRange text instead.
    if (error.kind() == HmiErrorKind::InvalidIntSize) return raise(PyExc_ValueError, kIntRange);
    return raise_hmi_error(error);
}

// A sequence of values, but never a str: a str is one text.
int is_sequence(PyObject* value) {
    // Returns -1 with a Python error set, 0 for a non-sequence or any str, and 1 otherwise. For
    // example, [1, 2] and b"ab" give 1, "ab" gives 0, and a set gives 0. The typing module is
    // imported on every call.
    Ref typing = Ref::steal(PyImport_ImportModule("typing"));
    if (!typing) return -1;
    Ref sequence = Ref::steal(PyObject_GetAttrString(typing.get(), "Sequence"));
    if (!sequence) return -1;
    const int is_seq = PyObject_IsInstance(value, sequence.get());
    if (is_seq <= 0) return is_seq;
    const int is_str = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (is_str < 0) return -1;
    return is_str ? 0 : 1;
}

// One value of each port kind: the instance test, then the conversion.
struct BitValue {
    using T = bool;
    // PyBool_Check accepts only True and False, so 0 and 1 are refused with "Expected type bool".
    static constexpr const char* type_name = "bool";
    static bool is_instance(PyObject* o) { return PyBool_Check(o); }
    static bool convert(PyObject* o, bool& out) {
        out = o == Py_True;
        return true;
    }
};

struct WordValue {
    using T = int16_t;
    static constexpr const char* type_name = "int";
    // bool is a subclass of int, so PyLong_Check passes True and False through as 1 and 0.
    static bool is_instance(PyObject* o) { return PyLong_Check(o); }
    static bool convert(PyObject* o, int16_t& out) {
        // PyLong_AsLong raises its own OverflowError for ints beyond long; the explicit check
        // catches the rest. For example, 40000 raises OverflowError with kIntRange, while -32768
        // is kept.
        const long v = PyLong_AsLong(o);
        if (v == -1 && PyErr_Occurred()) return false;
        if (v < INT16_MIN || v > INT16_MAX) {
            raise(PyExc_OverflowError, kIntRange);
            return false;
        }
        out = static_cast<int16_t>(v);
        return true;
    }
};

struct TextValue {
    using T = std::string;
    static constexpr const char* type_name = "str";
    static bool is_instance(PyObject* o) { return PyUnicode_Check(o); }
    // The length comes from the UTF-8 bytes, so embedded NULs are kept here. A str that cannot be
    // encoded, such as one with a lone surrogate, fails with the encoder's error.
    static bool convert(PyObject* o, std::string& out) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
        if (utf8 == nullptr) return false;
        out.assign(utf8, static_cast<std::size_t>(len));
        return true;
    }
};

template <class K>
bool checked_extract_single(PyObject* value, std::vector<typename K::T>& out) {
    if (!K::is_instance(value)) {
        raise(PyExc_TypeError, std::string("Expected type ") + K::type_name);
        return false;
    }
    typename K::T v{};
    if (!K::convert(value, v)) return false;
    out.push_back(std::move(v));
    return true;
}

// An empty sequence succeeds with nothing appended. PyIter_Next returns null both at the end and
// on error, so the final PyErr_Occurred tells them apart. On failure, out may already hold earlier
// items.
template <class K>
bool checked_extract_array(PyObject* value, std::vector<typename K::T>& out) {
    const int seq = is_sequence(value);
    if (seq < 0) return false;
    if (seq == 0) {
        raise(PyExc_TypeError, "Expected a sequence type");
        return false;
    }
    Ref iter = Ref::steal(PyObject_GetIter(value));
    if (!iter) return false;
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        if (!K::is_instance(item.get())) {
            raise(PyExc_TypeError, std::string("Expected sequence of type ") + K::type_name);
            return false;
        }
        typename K::T v{};
        if (!K::convert(item.get(), v)) return false;
        out.push_back(std::move(v));
    }
    return !PyErr_Occurred();
}

// A sequence goes through the array conversion, anything else is one value.
template <class K>
bool extract_values(PyObject* value, std::vector<typename K::T>& out) {
    // For a bit port, True gives one value, [True, False] gives two, and (1, 2) fails with
    // "Expected sequence of type bool". For a text port, "abc" stays one text.
    const int seq = is_sequence(value);
    if (seq < 0) return false;
    return seq ? checked_extract_array<K>(value, out) : checked_extract_single<K>(value, out);
}

// Write errors go through raise_port_error. A successful write becomes an HmiHandle with
// py_caster_null, so waiting on it returns None.
PyObject* unit_handle(std::expected<HmiHandle<void>, HmiError> handle) {
    if (!handle) return raise_port_error(handle.error());
    return new_hmi_handle(handle->generic(), &py_caster_null, 0, 0);
}

}  // namespace

bool register_port_classes(PyObject* module) {
    return kelvane::py::add_class(module, "_DataPortVariants", class_of<DataPortVariants>()) &&
           kelvane::py::add_class(module, "DataPort", class_of<DataPortGeneric>());
}

bool add_const_data_port_generic_to_module(PyObject* module, DataPortVariants port, bool readable,
                                           bool writable) {
    Ref value = Ref::steal(kelvane::py::wrap_value(class_of<DataPortGeneric>(), DataPortGeneric{readable, writable, port}));
    return kelvane::py::add_item(module, std::string(port_name(port)).c_str(), std::move(value));
}

// Casts each code 0 through kDataPortCount - 1 to the enum. This relies on the variants being
// numbered from 0 without gaps, as the _DataPortVariants table lists them.
bool register_port_constants(PyObject* module) {
    for (std::size_t code = 0; code < kDataPortCount; ++code) {
        const DataPortGeneric d = default_data_port(static_cast<DataPortVariants>(code));
        if (!add_const_data_port_generic_to_module(module, d.port, d.readable, d.writable)) return false;
    }
    return true;
}

// The checks run in order: readability, then the Command port, then a zero count, then plan_read.
// The converter is singular for a count of 1 and an array for anything larger, and bit or word by
// port kind. Register reads of two or more words go through read_register_array; every other read
// uses send_read.
PyObject* read_py(HmiDriver& driver, const DataPortGeneric& port, uint64_t index, uint64_t count) {
    if (!port.readable) return raise(PyExc_PermissionError, "Port is not readable");
    if (port.port == DataPortVariants::Command) return raise_hmi_error(HmiError::other("Unsupported port for read"));
    if (count == 0) return raise(PyExc_ValueError, "Count must be positive");
    auto plan = plan_read(port.port, index, count);
    if (!plan) return raise_port_error(plan.error());
    const bool bit = port_info(port.port).kind == PortKind::Bit;
    PyConverter converter;
    if (count == 1)
        converter = bit ? &py_caster_singular_bit : &py_caster_singular_word;
    else
        converter = bit ? &py_caster_array_bit : &py_caster_array_word;
    std::expected<HmiHandleGeneric, HmiError> handle;
    if (port.port == DataPortVariants::Register && count >= 2) {
        auto typed = read_register_array(driver, index, count);
        if (!typed) return raise_port_error(typed.error());
        handle = typed->generic();
    } else {
        handle = send_read(driver, *plan);
    }
    if (!handle) return raise_port_error(handle.error());
    return new_hmi_handle(std::move(*handle), converter, plan->first, plan->second);
}

// check_writable is false for write_unsafe, which skips only the permission check; value
// conversion and the driver's own checks still apply. The trailing raise is reached only for a
// kind outside the three cases.
PyObject* write_py(HmiDriver& driver, const DataPortGeneric& port, uint64_t index, PyObject* value,
                   bool check_writable) {
    if (check_writable && !port.writable) return raise(PyExc_PermissionError, "Port is not writable");
    switch (port_info(port.port).kind) {
        case PortKind::Bit: {
            std::vector<bool> values;
            if (!extract_values<BitValue>(value, values)) return nullptr;
            return unit_handle(write_bits_unsafe(driver, port.port, index, values));
        }
        case PortKind::Word: {
            std::vector<int16_t> values;
            if (!extract_values<WordValue>(value, values)) return nullptr;
            return unit_handle(write_words_unsafe(driver, port.port, index, values));
        }
        case PortKind::Text: {
            std::vector<std::string> texts;
            if (!extract_values<TextValue>(value, texts)) return nullptr;
            return unit_handle(write_texts_unsafe(driver, index, texts));
        }
    }
    return raise_hmi_error(HmiError::other("Unsupported port for write"));
}

}  // namespace kelvane::hmi::py

namespace kelvane::py {

// DataPort has no methods; each object only holds its DataPortGeneric value, which is destroyed in
// dealloc.
PyTypeObject* ClassDef<hmi::DataPortGeneric>::build() {
    TypeSpec ts;
    ts.name = "DataPort";
    ts.basicsize = sizeof(Object<hmi::DataPortGeneric>);
    ts.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_value<hmi::DataPortGeneric>)}};
    return build_type(std::move(ts));
}

}  // namespace kelvane::py
