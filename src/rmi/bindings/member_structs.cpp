// Python classes of the RMI member records and enumerations, and their registration.
#include "rmi/bindings/member_structs.hpp"

#include "py/module_fill.hpp"
#include "py/root_items.hpp"
#include "common/record_json.hpp"

namespace kelvane::py {

using rmi::JointAngles;

namespace {

// A record class named `name` that Python cannot construct; unlike settable_record it leaves the
// spec's writable flag unset.
template <class R>
PyTypeObject* opaque_record(const char* name) {
    RecordSpec<R> spec;
    spec.name = name;
    return build_record_class<R>(std::move(spec));
}

// Same as opaque_record but sets writable, so the class's attributes accept assignment from
// Python.
template <class R>
PyTypeObject* settable_record(const char* name) {
    RecordSpec<R> spec;
    spec.name = name;
    spec.writable = true;
    return build_record_class<R>(std::move(spec));
}

// Binds up to 11 arguments by position or keyword, converts each one and builds the value through
// JointAngles::new9.
PyObject* joint_angles_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // format, template and j1 to j6 are required; j7 to j9 may be left out, which the signature
    // shows as defaulting to 0.0.
    static const Param params[] = {{"format", true}, {"template", true}, {"j1", true}, {"j2", true},
                                   {"j3", true},     {"j4", true},       {"j5", true}, {"j6", true},
                                   {"j7", false},    {"j8", false},      {"j9", false}};
    PyObject* given[11];
    if (!bind_args("JointAngles.__new__()", params, args, kwargs, given)) return nullptr;
    JointFormat format;
    if (!take<JointFormat>(given[0], "format", format)) return nullptr;
    JointTemplate tpl;
    if (!take<JointTemplate>(given[1], "template", tpl)) return nullptr;
    // Zero-filled, so an omitted j7 to j9 stays 0.0: JointAngles(f, t, 1, 2, 3, 4, 5, 6) yields
    // {1, 2, 3, 4, 5, 6, 0, 0, 0}.
    std::array<float, 9> values{};
    // Joint i sits at given[i + 2], after format and template; a failed conversion returns nullptr
    // before any value is built.
    for (size_t i = 0; i < 9; ++i) {
        if (given[i + 2] != nullptr && !take<float>(given[i + 2], params[i + 2].name, values[i])) return nullptr;
    }
    return wrap_value(type, JointAngles::new9(format, tpl, values));
}

PyObject* joint_angles_as_array(PyObject* self, PyObject*) {
    // Holds a shared borrow of the value while it is read; if the borrow cannot be taken, the call
    // fails with nullptr.
    SharedBorrow b(borrow_flag<JointAngles>(self));
    if (!b) return nullptr;
    const auto values = value_of<JointAngles>(self).as_array();
    Ref list = Ref::steal(PyList_New(9));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < 9; ++i) {
        PyObject* f = PyFloat_FromDouble(static_cast<double>(values[static_cast<size_t>(i)]));
        // Returning here drops `list`, which frees the partly filled list.
        if (f == nullptr) return nullptr;
        // PyList_SET_ITEM steals the reference to `f`, so `f` is not released here.
        PyList_SET_ITEM(list.get(), i, f);
    }
    return list.release();
}

// str() is the value's pretty JSON text, read under the same shared borrow.
PyObject* joint_angles_str(PyObject* self) {
    SharedBorrow b(borrow_flag<JointAngles>(self));
    if (!b) return nullptr;
    return new_str(record_json::pretty_text(value_of<JointAngles>(self)));
}

}  // namespace

PyTypeObject* ClassDef<rmi::Position>::build() { return opaque_record<rmi::Position>("Position"); }
PyTypeObject* ClassDef<rmi::Configuration>::build() { return opaque_record<rmi::Configuration>("Configuration"); }
PyTypeObject* ClassDef<rmi::FrameData>::build() { return opaque_record<rmi::FrameData>("FrameData"); }

PyTypeObject* ClassDef<rmi::LocalConditionBlock>::build() {
    return settable_record<rmi::LocalConditionBlock>("LocalConditionBlock");
}

PyTypeObject* ClassDef<rmi::OffsetRegisterNumbers>::build() {
    return settable_record<rmi::OffsetRegisterNumbers>("OffsetRegisterNumbers");
}

// The only member record Python can construct; joint_angles_new replaces the generic constructor,
// and the signature text documents its optional joints.
PyTypeObject* ClassDef<JointAngles>::build() {
    RecordSpec<JointAngles> spec;
    spec.name = "JointAngles";
    spec.signature = "JointAngles(format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)";
    spec.constructible = true;
    spec.custom_new = &joint_angles_new;
    spec.str = &joint_angles_str;
    spec.methods.push_back(method("as_array", &joint_angles_as_array, METH_NOARGS, "as_array($self)"));
    return build_record_class<JointAngles>(std::move(spec));
}

}  // namespace kelvane::py

namespace kelvane::rmi::py {

using kelvane::py::add_class;
using kelvane::py::class_of;

// The && chain stops at the first add_class that fails, so the classes after it are not added.
bool register_member_structs(PyObject* m) {
    return add_class(m, "OnOff", class_of<OnOff>()) && add_class(m, "ApplicationType", class_of<ApplicationType>()) &&
           add_class(m, "FrameData", class_of<FrameData>()) &&
           add_class(m, "Configuration", class_of<Configuration>()) && add_class(m, "Position", class_of<Position>()) &&
           add_class(m, "JointAngles", class_of<JointAngles>()) && add_class(m, "LcbType", class_of<LcbType>()) &&
           add_class(m, "PortType", class_of<PortType>()) &&
           add_class(m, "LocalConditionBlock", class_of<LocalConditionBlock>()) &&
           add_class(m, "OffsetRegisterNumbers", class_of<OffsetRegisterNumbers>()) &&
           add_class(m, "TermType", class_of<TermType>()) && add_class(m, "SpeedType", class_of<SpeedType>()) &&
           add_class(m, "PalletizingMode", class_of<PalletizingMode>());
}

}  // namespace kelvane::rmi::py
