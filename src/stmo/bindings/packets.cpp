// Python classes of the Stream Motion packets and their registration.
#include "stmo/bindings/packets.hpp"

#include <algorithm>
#include <cmath>

#include "py/module_fill.hpp"
#include "py/root_items.hpp"
#include "stmo/bindings/errors.hpp"
#include "stmo/bindings/helpers.hpp"

namespace kelvane::py {

using stmo::CommandPositionResponsePacket;
using stmo::IoType;
using stmo::MotionCommandPacket;
using stmo::PoseData;
using stmo::RobotStatusPacket;
using stmo::StatusBitfield;

namespace {

using stmo::py::display_str;
using stmo::py::varargs;

// Builds a Python list of N floats from any fixed array whose elements convert to double; it is
// used for poses, joints and motor currents.
template <class F, size_t N>
PyObject* float_list(const std::array<F, N>& values) {
    // Ref owns the list, so an early return below drops it, together with any items already
    // stored.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(N)));
    if (!list) return nullptr;
    for (size_t i = 0; i < N; ++i) {
        PyObject* f = PyFloat_FromDouble(static_cast<double>(values[i]));
        // On failure the slots not yet filled are still null; CPython's list deallocation skips
        // null items when Ref drops the list.
        if (f == nullptr) return nullptr;
        // PyList_SET_ITEM steals the reference to f, so f is not released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    // release hands the single owned reference to the caller.
    return list.release();
}

// ---- PoseData

PyObject* pose_to_array(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<PoseData>(self));
    if (!b) return nullptr;
    // Converts whatever PoseData::to_array returns, element by element, while holding a shared
    // borrow.
    return float_list(value_of<PoseData>(self).to_array());
}

// ---- MotionCommandPacket

// A set-point that is not a number would reach the controller as one: refused here, where it is
// made, so nothing of it can be queued.
PyObject* checked_command(const MotionCommandPacket& c) {
    // first_non_finite gives the name of a field that is not finite, or nothing.
    const auto name = c.first_non_finite();
    // Only when no name comes back is the packet converted to a Python object.
    if (!name) return to_py(c);
    // The message starts with the returned name; for example, a name x gives "x is not a finite
    // number".
    return raise(PyExc_ValueError, std::string(*name) + " is not a finite number");
}

PyObject* command_from_pose(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"pose", true}};
    PyObject* given[1];
    if (!bind_args("from_pose()", params, args, kwargs, given)) return nullptr;
    PoseData pose;
    // A conversion failure ends the call before any packet is made.
    if (!take<PoseData>(given[0], "pose", pose)) return nullptr;
    return checked_command(MotionCommandPacket::from_pose(pose));
}

// Any sequence, str included (whose letters then fail to convert); sets, generators and other
// iterables that are not sequences are refused by type.
bool take_joint_values(PyObject* o, std::vector<double>& out) {
    if (!PySequence_Check(o)) {
        raise_not_instance(o, "Sequence");
        note_argument("joints");
        return false;
    }
    // The object is read through its iterator rather than by index; a failing PyObject_GetIter
    // leaves its own error set.
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return false;
    // PyIter_Next returns a new reference, which is handed to Ref at once. It returns null both at
    // the end and on error.
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        const double v = PyFloat_AsDouble(item.get());
        // -1.0 is also a real value, so only a set error marks a failed conversion; an item of
        // -1.0 is kept.
        if (v == -1.0 && PyErr_Occurred()) {
            note_argument("joints");
            return false;
        }
        out.push_back(v);
    }
    // A null from PyIter_Next ends the loop in either case; only the error indicator tells an
    // iterator failure from the end.
    if (PyErr_Occurred()) {
        note_argument("joints");
        return false;
    }
    return true;
}

PyObject* command_try_from_joints(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"format", true}, {"template", true}, {"joints", true}};
    PyObject* given[3];
    if (!bind_args("try_from_joints()", params, args, kwargs, given)) return nullptr;
    JointFormat format;
    if (!take<JointFormat>(given[0], "format", format)) return nullptr;
    JointTemplate tmpl;
    if (!take<JointTemplate>(given[1], "template", tmpl)) return nullptr;
    std::vector<double> joints;
    // Values are collected before being checked against format and template; their count and
    // meaning are left to try_from_joints.
    if (!take_joint_values(given[2], joints)) return nullptr;
    auto made = MotionCommandPacket::try_from_joints(format, tmpl, std::move(joints));
    // Errors from try_from_joints go through raise_stmo_error, so only a packet that was built
    // reaches the finiteness check.
    if (!made) return stmo::py::raise_stmo_error(made.error());
    return checked_command(*made);
}

// All three values are converted before the packet is borrowed, so a bad argument leaves the
// packet untouched.
PyObject* command_set_read_io(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"io_type", true}, {"index", true}, {"mask", true}};
    PyObject* given[3];
    if (!bind_args("set_read_io()", params, args, kwargs, given)) return nullptr;
    IoType type;
    // index and mask are later written to the wire as u16 by write_command.
    uint16_t index, mask;
    if (!take<IoType>(given[0], "io_type", type) || !take<uint16_t>(given[1], "index", index) ||
        !take<uint16_t>(given[2], "mask", mask))
        return nullptr;
    // Writing needs the exclusive borrow; if it cannot be had, nothing is changed and nullptr is
    // returned.
    ExclusiveBorrow b(borrow_flag<MotionCommandPacket>(self));
    if (!b) return nullptr;
    auto& c = value_of<MotionCommandPacket>(self);
    // The three read-I/O fields are set together while the exclusive borrow is held.
    c.read_io_type = type;
    c.read_io_index = index;
    c.read_io_mask = mask;
    Py_RETURN_NONE;
}

PyObject* command_set_write_io(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"io_type", true}, {"index", true}, {"mask", true}, {"value", true}};
    PyObject* given[4];
    if (!bind_args("set_write_io()", params, args, kwargs, given)) return nullptr;
    IoType type;
    uint16_t index, mask, value;
    if (!take<IoType>(given[0], "io_type", type) || !take<uint16_t>(given[1], "index", index) ||
        !take<uint16_t>(given[2], "mask", mask) || !take<uint16_t>(given[3], "value", value))
        return nullptr;
    // As in set_read_io, the values are converted first, and then the four write-I/O fields are
    // set together under the exclusive borrow.
    ExclusiveBorrow b(borrow_flag<MotionCommandPacket>(self));
    if (!b) return nullptr;
    auto& c = value_of<MotionCommandPacket>(self);
    c.write_io_type = type;
    c.write_io_index = index;
    c.write_io_mask = mask;
    c.write_io_value = value;
    Py_RETURN_NONE;
}

PyObject* command_set_last_command(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"last", true}};
    PyObject* given[1];
    if (!bind_args("set_last_command()", params, args, kwargs, given)) return nullptr;
    bool last;
    // last_command is set under the exclusive borrow, and write_command later emits it as byte 1
    // or 0.
    if (!take<bool>(given[0], "last", last)) return nullptr;
    ExclusiveBorrow b(borrow_flag<MotionCommandPacket>(self));
    if (!b) return nullptr;
    value_of<MotionCommandPacket>(self).last_command = last;
    Py_RETURN_NONE;
}

// ---- StatusBitfield

template <bool StatusBitfield::* Member>
PyObject* bit_of(PyObject* self, PyObject*) {
    // The template argument selects the bool member, so each status method is one instantiation of
    // this function; the bool becomes Python True or False.
    return PyBool_FromLong(value_of<StatusBitfield>(self).*Member);
}

PyObject* packet_rate_of(PyObject* self, PyObject*) {
    // packet_rate is returned as a Python int.
    return PyLong_FromLong(value_of<StatusBitfield>(self).packet_rate);
}

// ---- RobotStatusPacket and CommandPositionResponsePacket

PyObject* status_motor_current(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<RobotStatusPacket>(self));
    if (!b) return nullptr;
    // motor_current is a fixed float array, returned as a new list each time it is read.
    return float_list(value_of<RobotStatusPacket>(self).motor_current);
}

PyObject* status_bits(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<RobotStatusPacket>(self));
    if (!b) return nullptr;
    // status_bits() yields a StatusBitfield, which to_py turns into an instance of the
    // StatusBitfield class registered below.
    return to_py(value_of<RobotStatusPacket>(self).status_bits());
}

// One body serves both received packet kinds, which each carry a joints array. The values pass
// through joints_from_fanuc_deg with the given format and template before they become a list.
template <class P>
PyObject* received_joints(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"format", true}, {"template", true}};
    PyObject* given[2];
    if (!bind_args("joints()", params, args, kwargs, given)) return nullptr;
    JointFormat format;
    if (!take<JointFormat>(given[0], "format", format)) return nullptr;
    JointTemplate tmpl;
    if (!take<JointTemplate>(given[1], "template", tmpl)) return nullptr;
    SharedBorrow b(borrow_flag<P>(self));
    if (!b) return nullptr;
    return float_list(stmo::joints_from_fanuc_deg(value_of<P>(self).joints, format, tmpl));
}

// joints_raw returns the stored values unchanged, without the conversion that joints() applies.
PyObject* status_joints_raw(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<RobotStatusPacket>(self));
    if (!b) return nullptr;
    return float_list(value_of<RobotStatusPacket>(self).joints);
}

// Shared so that both packet classes expose joints() with the same flags and signature text.
PyMethodDef joints_method(PyCFunction fn) {
    return method("joints", fn, METH_VARARGS | METH_KEYWORDS, "joints($self, format, template)");
}

}  // namespace

// x to r are required; e1, e2 and e3 are optional and take the defaults shown in the signature.
PyTypeObject* ClassDef<PoseData>::build() {
    RecordSpec<PoseData> spec;
    spec.name = "PoseData";
    spec.signature = "PoseData(x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)";
    spec.constructible = true;
    spec.ctor = {{"x", nullptr, true}, {"y", nullptr, true}, {"z", nullptr, true},
                 {"w", nullptr, true}, {"p", nullptr, true}, {"r", nullptr, true},
                 {"e1", nullptr},      {"e2", nullptr},      {"e3", nullptr}};
    spec.str = &display_str<PoseData>;
    spec.methods.push_back(method("to_array", &pose_to_array, METH_NOARGS, "to_array($self)"));
    return build_record_class<PoseData>(std::move(spec));
}

// Both static constructors end in checked_command, so a command made from Python has passed the
// finiteness check. The setters change only the I/O fields and last_command, never the set-point.
PyTypeObject* ClassDef<MotionCommandPacket>::build() {
    RecordSpec<MotionCommandPacket> spec;
    spec.name = "MotionCommandPacket";
    spec.doc = "One set-point of a Stream Motion: a pose or joint angles, with optional I/O to read and write.";
    spec.str = &display_str<MotionCommandPacket>;
    spec.methods = {
        method("from_pose", varargs(&command_from_pose), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
               "from_pose(pose)"),
        method("try_from_joints", varargs(&command_try_from_joints), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
               "try_from_joints(format, template, joints)"),
        method("set_read_io", varargs(&command_set_read_io), METH_VARARGS | METH_KEYWORDS,
               "set_read_io($self, io_type, index, mask)"),
        method("set_write_io", varargs(&command_set_write_io), METH_VARARGS | METH_KEYWORDS,
               "set_write_io($self, io_type, index, mask, value)"),
        method("set_last_command", varargs(&command_set_last_command), METH_VARARGS | METH_KEYWORDS,
               "set_last_command($self, last)"),
    };
    return build_record_class<MotionCommandPacket>(std::move(spec));
}

// Each bit is read through a method rather than an attribute, since the Record for StatusBitfield
// lists no fields.
PyTypeObject* ClassDef<StatusBitfield>::build() {
    RecordSpec<StatusBitfield> spec;
    spec.name = "StatusBitfield";
    spec.doc = "The status byte of a robot status, decoded.";
    spec.str = &display_str<StatusBitfield>;
    spec.methods = {
        method("ready_for_commands", &bit_of<&StatusBitfield::ready_for_commands>, METH_NOARGS,
               "ready_for_commands($self)"),
        method("command_received", &bit_of<&StatusBitfield::command_received>, METH_NOARGS,
               "command_received($self)"),
        method("sysrdy", &bit_of<&StatusBitfield::sysrdy>, METH_NOARGS, "sysrdy($self)"),
        method("in_motion", &bit_of<&StatusBitfield::in_motion>, METH_NOARGS, "in_motion($self)"),
        method("packet_rate", &packet_rate_of, METH_NOARGS, "packet_rate($self)"),
    };
    return build_record_class<StatusBitfield>(std::move(spec));
}

// Its Record supplies the scalar fields and pose. motor_current is a getter, and the joint array
// is reached through joints() and joints_raw().
PyTypeObject* ClassDef<RobotStatusPacket>::build() {
    RecordSpec<RobotStatusPacket> spec;
    spec.name = "RobotStatusPacket";
    spec.doc = "The status that the controller sends every interpolation cycle.";
    spec.writable = false;
    spec.str = &display_str<RobotStatusPacket>;
    spec.getset.push_back(PyGetSetDef{"motor_current", &status_motor_current, nullptr, nullptr, nullptr});
    spec.methods = {
        method("status_bits", &status_bits, METH_NOARGS, "status_bits($self)"),
        joints_method(varargs(&received_joints<RobotStatusPacket>)),
        method("joints_raw", &status_joints_raw, METH_NOARGS, "joints_raw($self)"),
    };
    return build_record_class<RobotStatusPacket>(std::move(spec));
}

// Only joints() is added, while timestamp and position come from the Record. No str hook is set
// here, unlike the other packet classes.
PyTypeObject* ClassDef<CommandPositionResponsePacket>::build() {
    RecordSpec<CommandPositionResponsePacket> spec;
    spec.name = "CommandPositionResponsePacket";
    spec.doc = "The controller's answer to a command position request.";
    spec.writable = false;
    spec.methods = {joints_method(varargs(&received_joints<CommandPositionResponsePacket>))};
    return build_record_class<CommandPositionResponsePacket>(std::move(spec));
}

}  // namespace kelvane::py

namespace kelvane::stmo::py {

using kelvane::py::add_class;
using kelvane::py::class_of;

// This uses the same short-circuit as register_limits: the first failing add_class stops the
// chain. IoType is added as an enum class among the records.
bool register_packets(PyObject* m) {
    return add_class(m, "PoseData", class_of<PoseData>()) &&
           add_class(m, "MotionCommandPacket", class_of<MotionCommandPacket>()) &&
           add_class(m, "IoType", class_of<IoType>()) && add_class(m, "StatusBitfield", class_of<StatusBitfield>()) &&
           add_class(m, "RobotStatusPacket", class_of<RobotStatusPacket>()) &&
           add_class(m, "CommandPositionResponsePacket", class_of<CommandPositionResponsePacket>());
}

}  // namespace kelvane::stmo::py
