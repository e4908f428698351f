// Python classes of the joint movement limits and their registration.
#include "stmo/bindings/limits.hpp"

#include "py/module_fill.hpp"
#include "stmo/bindings/helpers.hpp"

namespace kelvane::py {

using stmo::AxisMotionConstraint;
using stmo::JointMovementLimit;
using stmo::JointMovementLimits;
using stmo::kThresholdEntries;

namespace {

using stmo::py::display_str;
using stmo::py::varargs;

// ---- AxisMotionConstraint

PyObject* constraint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"no_payload", true}, {"max_payload", true}};
    PyObject* given[2];
    // bind_args fills given in the order of params, from positional or keyword arguments; on a
    // false result the call returns nullptr and no instance is made.
    if (!bind_args("AxisMotionConstraint.__new__()", params, args, kwargs, given)) return nullptr;
    std::vector<float> no_payload, max_payload;
    // The || short-circuits, so max_payload is not converted once no_payload has failed.
    if (!take(given[0], "no_payload", no_payload) || !take(given[1], "max_payload", max_payload)) return nullptr;
    const std::string count = std::to_string(kThresholdEntries);
    // Lengths are checked before anything is copied because the copies below write into fixed
    // arrays of kThresholdEntries floats with no bound of their own. A list one entry short or
    // long raises ValueError instead, and the message names the count taken from
    // kThresholdEntries.
    if (no_payload.size() != kThresholdEntries)
        return raise(PyExc_ValueError, "no_payload must have exactly " + count + " elements");
    if (max_payload.size() != kThresholdEntries)
        return raise(PyExc_ValueError, "max_payload must have exactly " + count + " elements");
    AxisMotionConstraint c;
    std::copy(no_payload.begin(), no_payload.end(), c.no_payload.begin());
    std::copy(max_payload.begin(), max_payload.end(), c.max_payload.begin());
    // type is the class this __new__ was called on, and it is passed on to wrap_value together
    // with the filled constraint.
    return wrap_value(type, c);
}

// One getter body serves both tables. The member pointer picks no_payload or max_payload at
// compile time, as the two PyGetSetDef entries in build() show.
template <std::array<float, kThresholdEntries> AxisMotionConstraint::* Table>
PyObject* constraint_table(PyObject* self, void*) {
    // The shared borrow is held while the table is read; if it cannot be taken, the getter returns
    // nullptr.
    SharedBorrow b(borrow_flag<AxisMotionConstraint>(self));
    if (!b) return nullptr;
    const auto& t = value_of<AxisMotionConstraint>(self).*Table;
    // The std::array is copied into a vector and then converted, so the caller gets a new object
    // rather than a view of the stored table.
    return to_py(std::vector<float>(t.begin(), t.end()));
}

// The four calculate() arguments, shared by AxisMotionConstraint.calculate and
// JointMovementLimit.calculate so that both accept the same names in the same order.
struct CalcArgs {
    double tcp_speed, payload, vmax, max_payload;
};

bool take_calc_args(PyObject* args, PyObject* kwargs, CalcArgs& out) {
    static const Param params[] = {{"tcp_speed", true}, {"payload", true}, {"vmax", true}, {"max_payload", true}};
    PyObject* given[4];
    if (!bind_args("calculate()", params, args, kwargs, given)) return false;
    // Each value is converted to double, and conversion stops at the first argument that fails.
    return take(given[0], "tcp_speed", out.tcp_speed) && take(given[1], "payload", out.payload) &&
           take(given[2], "vmax", out.vmax) && take(given[3], "max_payload", out.max_payload);
}

// The single point where the Python arguments reach AxisMotionConstraint::calculate, in its
// parameter order.
double calc(const AxisMotionConstraint& c, const CalcArgs& a) {
    return c.calculate(a.tcp_speed, a.payload, a.vmax, a.max_payload);
}

PyObject* constraint_calculate(PyObject* self, PyObject* args, PyObject* kwargs) {
    CalcArgs a;
    // Arguments are converted before the borrow is taken, so the borrow spans only the calculation
    // itself.
    if (!take_calc_args(args, kwargs, a)) return nullptr;
    SharedBorrow b(borrow_flag<AxisMotionConstraint>(self));
    if (!b) return nullptr;
    return PyFloat_FromDouble(calc(value_of<AxisMotionConstraint>(self), a));
}

// ---- JointMovementLimit

PyObject* limit_calculate(PyObject* self, PyObject* args, PyObject* kwargs) {
    CalcArgs a;
    if (!take_calc_args(args, kwargs, a)) return nullptr;
    SharedBorrow b(borrow_flag<JointMovementLimit>(self));
    if (!b) return nullptr;
    const auto& l = value_of<JointMovementLimit>(self);
    // The same four arguments are applied to each of the three constraints. The result is a tuple
    // of three floats in the order velocity, acceleration, jerk.
    return Py_BuildValue("(ddd)", calc(l.velocity, a), calc(l.acceleration, a), calc(l.jerk, a));
}

// ---- JointMovementLimits

PyObject* limits_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"vmax", true}, {"joints", true}};
    PyObject* given[2];
    if (!bind_args("JointMovementLimits.__new__()", params, args, kwargs, given)) return nullptr;
    uint32_t vmax;
    std::vector<JointMovementLimit> joints;
    // vmax goes through take as uint32_t, so a value that does not convert to that type ends the
    // call here.
    if (!take(given[0], "vmax", vmax) || !take(given[1], "joints", joints)) return nullptr;
    // The count is checked before the loop, which writes joints[i] into l.joints for each given
    // joint. Any count from 6 to 9 passes; for example, 7 joints fill slots 0 to 6, and later
    // slots keep whatever l was constructed with.
    if (joints.size() > 9) return raise(PyExc_ValueError, "joints must have at most 9 elements");
    if (joints.size() < 6) return raise(PyExc_ValueError, "joints must have at least 6 elements");
    JointMovementLimits l;
    l.vmax = vmax;
    for (size_t i = 0; i < joints.size(); ++i) l.joints[i] = joints[i];
    return wrap_value(type, std::move(l));
}

// A slot is listed only when it tests true, so the returned list can be shorter than the slot
// array and holds copies of the filled slots in slot order.
PyObject* limits_joints(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<JointMovementLimits>(self));
    if (!b) return nullptr;
    std::vector<JointMovementLimit> filled;
    for (const auto& slot : value_of<JointMovementLimits>(self).joints)
        if (slot) filled.push_back(*slot);
    return to_py(filled);
}

PyObject* limits_as_json(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<JointMovementLimits>(self));
    if (!b) return nullptr;
    // as_json runs under the shared borrow, and its string is returned as a Python str.
    return new_str(value_of<JointMovementLimits>(self).as_json());
}

// Static: the first parameter is unused and no instance is read.
PyObject* limits_from_json(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"json_str", true}};
    PyObject* given[1];
    if (!bind_args("from_json()", params, args, kwargs, given)) return nullptr;
    std::string text;
    if (!take(given[0], "json_str", text)) return nullptr;
    auto l = JointMovementLimits::from_json(text);
    // from_json returns an expected; on failure its error text is prefixed and raised as
    // ValueError.
    if (!l) return raise(PyExc_ValueError, "Deserialization error: " + l.error().text());
    // The result goes through to_py rather than limits_new, so the 6-to-9 joint count checks above
    // are not applied on this path.
    return to_py(*l);
}

// Docstring used only by AxisMotionConstraint's build(); the other two limit classes set no doc.
const char* const kConstraintDoc =
    "\n"
    " * Motion constraints for a derivative (velocity, acceleration, jerk) on a single axes.\n"
    " * The 20 entries correspond to a lookup table based on the TCP speed in 20ths of vmax.\n"
    " * Index 0 is 5% of vmax, index 19 is 100% of vmax.\n"
    " * You can interpolate between entries for intermediate speeds and interpolate between\n"
    " * no_payload and max_payload for intermediate payloads.\n"
    " * All units are in degrees per second (velocity), degrees per second^2 (acceleration),\n"
    " * or degrees per second^3 (jerk).\n"
    " ";

}  // namespace

// Its Record lists no fields, so the two tables are reachable only through the getters below.
// calculate() is the one method, and instances come from constraint_new.
PyTypeObject* ClassDef<AxisMotionConstraint>::build() {
    RecordSpec<AxisMotionConstraint> spec;
    spec.name = "AxisMotionConstraint";
    spec.signature = "AxisMotionConstraint(no_payload, max_payload)";
    spec.doc = kConstraintDoc;
    spec.constructible = true;
    spec.writable = false;
    spec.custom_new = &constraint_new;
    spec.str = &display_str<AxisMotionConstraint>;
    spec.getset = {
        PyGetSetDef{"no_payload", &constraint_table<&AxisMotionConstraint::no_payload>, nullptr, nullptr, nullptr},
        PyGetSetDef{"max_payload", &constraint_table<&AxisMotionConstraint::max_payload>, nullptr, nullptr, nullptr},
    };
    // varargs adapts the keyword-taking function to the PyCFunction slot that METH_VARARGS |
    // METH_KEYWORDS expects.
    spec.methods.push_back(method("calculate", varargs(&constraint_calculate), METH_VARARGS | METH_KEYWORDS,
                                  "calculate($self, tcp_speed, payload, vmax, max_payload)"));
    return build_record_class<AxisMotionConstraint>(std::move(spec));
}

// No custom_new here: the generic constructor takes velocity, acceleration and jerk, each
// required. These are the same names as the three read-only fields in its Record.
PyTypeObject* ClassDef<JointMovementLimit>::build() {
    RecordSpec<JointMovementLimit> spec;
    spec.name = "JointMovementLimit";
    spec.signature = "JointMovementLimit(velocity, acceleration, jerk)";
    spec.constructible = true;
    spec.writable = false;
    spec.ctor = {{"velocity", nullptr, true}, {"acceleration", nullptr, true}, {"jerk", nullptr, true}};
    spec.str = &display_str<JointMovementLimit>;
    spec.methods.push_back(method("calculate", varargs(&limit_calculate), METH_VARARGS | METH_KEYWORDS,
                                  "calculate($self, tcp_speed, payload, vmax, max_payload)"));
    return build_record_class<JointMovementLimit>(std::move(spec));
}

// Built through limits_new. vmax comes from the Record, and joints comes from a getter because the
// stored slots are not a plain field.
PyTypeObject* ClassDef<JointMovementLimits>::build() {
    RecordSpec<JointMovementLimits> spec;
    spec.name = "JointMovementLimits";
    spec.signature = "JointMovementLimits(vmax, joints)";
    spec.constructible = true;
    spec.writable = false;
    spec.custom_new = &limits_new;
    spec.str = &display_str<JointMovementLimits>;
    spec.getset.push_back(PyGetSetDef{"joints", &limits_joints, nullptr, nullptr, nullptr});
    spec.methods = {
        method("as_json", &limits_as_json, METH_NOARGS, "as_json($self)"),
        method("from_json", varargs(&limits_from_json), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
               "from_json(json_str)"),
    };
    return build_record_class<JointMovementLimits>(std::move(spec));
}

}  // namespace kelvane::py

namespace kelvane::stmo::py {

using kelvane::py::add_class;
using kelvane::py::class_of;

// The && chain stops at the first add_class that fails and returns false, so the later classes are
// then not added.
bool register_limits(PyObject* m) {
    return add_class(m, "AxisMotionConstraint", class_of<AxisMotionConstraint>()) &&
           add_class(m, "JointMovementLimit", class_of<JointMovementLimit>()) &&
           add_class(m, "JointMovementLimits", class_of<JointMovementLimits>());
}

}  // namespace kelvane::stmo::py
