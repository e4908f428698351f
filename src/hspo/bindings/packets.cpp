// Python classes TcpCartesianPositionPacket, JointAnglesPacket and VariablesPacket: read-only
// records without constructors, with their texts, joints() and data.
#include "hspo/bindings/packets.hpp"

#include <vector>

#include "py/args.hpp"
#include "py/root_items.hpp"

namespace kelvane::py {

using hspo::JointAnglesPacket;
using hspo::TcpCartesianPositionPacket;
using hspo::VariablesPacket;

namespace {

template <class P>
PyObject* packet_str(PyObject* self) {
    // The shared borrow is held for as long as display reads the value; if it cannot be taken, the
    // call fails with null.
    SharedBorrow b(borrow_flag<P>(self));
    if (!b) return nullptr;
    return new_str(hspo::display(value_of<P>(self)));
}

template <size_t N>
PyObject* float_list(const std::array<float, N>& values) {
    // Copies the fixed array into a vector so the vector conversion yields a Python list of N
    // floats.
    return to_py(std::vector<float>(values.begin(), values.end()));
}

PyObject* joints_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"format", true}, {"template", true}};
    PyObject* given[2];
    if (!bind_args("JointAnglesPacket.joints()", params, args, kwargs, given)) return nullptr;
    // Both arguments are converted before the packet is borrowed, so a bad format or template
    // fails without touching the packet.
    JointFormat format;
    if (!take<JointFormat>(given[0], "format", format)) return nullptr;
    JointTemplate tmpl;
    if (!take<JointTemplate>(given[1], "template", tmpl)) return nullptr;
    SharedBorrow b(borrow_flag<JointAnglesPacket>(self));
    if (!b) return nullptr;
    // The converted joints are read under the borrow and come back as a list of floats.
    return float_list(hspo::convert_joints(value_of<JointAnglesPacket>(self).joints, format, tmpl));
}

PyObject* data_getter(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<VariablesPacket>(self));
    if (!b) return nullptr;
    return float_list(value_of<VariablesPacket>(self).data);
}

template <class P>
RecordSpec<P> packet_spec(const char* name, const char* doc) {
    RecordSpec<P> spec;
    spec.name = name;
    spec.doc = doc;
    // Read-only records: all three packet classes share this spec and its string conversion.
    spec.writable = false;
    spec.str = &packet_str<P>;
    return spec;
}

}  // namespace

PyTypeObject* ClassDef<TcpCartesianPositionPacket>::build() {
    return build_record_class(packet_spec<TcpCartesianPositionPacket>(
        "TcpCartesianPositionPacket",
        "A packet from a FANUC controller containing the TCP (Tool Center Point) cartesian position."));
}

PyTypeObject* ClassDef<JointAnglesPacket>::build() {
    auto spec = packet_spec<JointAnglesPacket>("JointAnglesPacket",
                                               "A packet from a FANUC controller containing joint angle values.");
    // The cast goes through void* because joints_method takes keyword arguments; METH_KEYWORDS
    // tells Python to call it with three arguments, not the two that PyCFunction declares.
    spec.methods = {method("joints", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&joints_method)),
                           METH_VARARGS | METH_KEYWORDS, "joints($self, format, template)",
                           "Returns the joint angles converted from the internal FANUC radian format to the "
                           "specified format and template.")};
    return build_record_class(std::move(spec));
}

PyTypeObject* ClassDef<VariablesPacket>::build() {
    auto spec = packet_spec<VariablesPacket>(
        "VariablesPacket", "A packet from a FANUC controller containing up to 10 user-configured variable values.");
    // data has a getter only, so it is read-only, and each read copies the values into a new list.
    spec.getset = {PyGetSetDef{"data", &data_getter, nullptr, nullptr, nullptr}};
    return build_record_class(std::move(spec));
}

}  // namespace kelvane::py
