// Python classes of the RMI commands, all built from the records' field tables with the
// shared packet methods: request classes with their constructors, reply classes without,
// joints() on joint-angle replies; and their registration with the two family unions.
#include "rmi/bindings/commands.hpp"

#include <string>
#include <vector>

#include "py/module_fill.hpp"
#include "py/root_items.hpp"
#include "rmi/bindings/packet_methods.hpp"

namespace kelvane::py {

namespace {

using namespace kelvane::rmi;

// Constructor parameters of a request: its fields in table order, except for the three
// classes whose published constructors name or order them otherwise.
template <class R>
std::vector<CtorParam> ctor_params() {
    if constexpr (std::is_same_v<R, FrcSetUFrameUTool>) {
        // The tool number comes first, the reverse of the field (and wire) order.
        return {
            {"u_tool_number", nullptr, true}, {"u_frame_number", nullptr, true}, {"group", nullptr, false}};
    } else if constexpr (std::is_same_v<R, FrcWriteDOUT>) {
        return {{"port_num", "port_number", true}, {"port_val", "port_value", true}};
    } else if constexpr (std::is_same_v<R, FrcWritePositionRegister>) {
        return {{"register_number", nullptr, true},
                {"configuration", "congifuration", true},
                {"position", nullptr, true},
                {"group", nullptr, false}};
    } else {
        std::vector<CtorParam> params;
        fields::for_each_field<R>([&](const auto& f) {
            using T = typename std::remove_cvref_t<decltype(f)>::value_type;
            const bool required = !fields::is_optional_v<T> && !f.has(fields::kOnFlag);
            params.push_back({persist(std::string(f.attr)), nullptr, required});
        });
        return params;
    }
}

// The reply's joint angles, always FANUC degrees, converted to another format.
PyObject* joints(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Param params[] = {{"format", true}, {"template", true}};
    PyObject* given[2];
    // Binding errors name the call with its class, as the other methods of these classes do.
    if (!bind_args("FrcReadJointAnglesResponse.joints()", params, args, kwargs, given)) return nullptr;
    SharedBorrow b(borrow_flag<FrcReadJointAnglesResponse>(self));
    if (!b) return nullptr;
    JointFormat format;
    if (!take<JointFormat>(given[0], "format", format)) return nullptr;
    JointTemplate tpl;
    if (!take<JointTemplate>(given[1], "template", tpl)) return nullptr;
    const auto& angles = value_of<FrcReadJointAnglesResponse>(self).joint_angles;
    return to_py(angles.converted(format, JointFormat::FanucDeg, tpl));
}

}  // namespace

template <class R>
PyTypeObject* build_command_record_class() {
    RecordSpec<R> spec;
    if constexpr (CommandRequest<R>) spec = constructible_spec<R>(ctor_params<R>());
    // The setter of rtsa names its value "on" in conversion notes.
    if constexpr (std::is_same_v<R, FrcInitialize>) spec.setter_notes = {{"rtsa", "on"}};
    if constexpr (std::is_same_v<R, FrcReadJointAnglesResponse>) {
        spec.methods.push_back(method("joints",
                                      reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&joints)),
                                      METH_VARARGS | METH_KEYWORDS, "joints($self, format, template)"));
    }
    return build_packet_class<R>(std::move(spec));
}

// Every record class is built here, whoever asks for it first.
#define KV_COMMAND_CLASSES(Name)                                    \
    template PyTypeObject* build_command_record_class<rmi::Name>(); \
    template PyTypeObject* build_command_record_class<rmi::Name##Response>();
KV_COMMAND_CLASSES(FrcInitialize)
KV_COMMAND_CLASSES(FrcAbort)
KV_COMMAND_CLASSES(FrcPause)
KV_COMMAND_CLASSES(FrcReadError)
KV_COMMAND_CLASSES(FrcContinue)
KV_COMMAND_CLASSES(FrcSetUFrameUTool)
KV_COMMAND_CLASSES(FrcReadPositionRegister)
KV_COMMAND_CLASSES(FrcWritePositionRegister)
KV_COMMAND_CLASSES(FrcSetOverRide)
KV_COMMAND_CLASSES(FrcGetStatus)
KV_COMMAND_CLASSES(FrcGetUFrameUTool)
KV_COMMAND_CLASSES(FrcWriteUToolData)
KV_COMMAND_CLASSES(FrcReadUFrameData)
KV_COMMAND_CLASSES(FrcWriteUFrameData)
KV_COMMAND_CLASSES(FrcReadUToolData)
KV_COMMAND_CLASSES(FrcReset)
KV_COMMAND_CLASSES(FrcReadDIN)
KV_COMMAND_CLASSES(FrcWriteDOUT)
KV_COMMAND_CLASSES(FrcReadCartesianPosition)
KV_COMMAND_CLASSES(FrcReadJointAngles)
KV_COMMAND_CLASSES(FrcReadTCPSpeed)
#undef KV_COMMAND_CLASSES

}  // namespace kelvane::py

namespace kelvane::rmi::py {

bool register_commands(PyObject* m) {
    return kelvane::py::add_request_pairs<CommandsByName>(m) &&
           kelvane::py::add_union_classes<Command, CommandResponse>(m);
}

}  // namespace kelvane::rmi::py
