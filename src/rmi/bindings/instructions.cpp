// Python classes of the RMI instructions, all built from the records' field tables with the
// shared packet methods: request classes with their constructors, reply classes without; and
// their registration with the two family unions.
#include "rmi/bindings/instructions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "py/module_fill.hpp"
#include "rmi/bindings/packet_methods.hpp"

namespace kelvane::py {

namespace {

using namespace kelvane::rmi;

// Constructor parameters of a request: its required fields in table order. Optional members and
// on-flags are set through attributes only; unreached members not at all.
template <class R>
std::vector<CtorParam> ctor_params() {
    std::vector<CtorParam> params;
    fields::for_each_field<R>([&](const auto& f) {
        using T = typename std::remove_cvref_t<decltype(f)>::value_type;
        if (fields::is_optional_v<T> || f.has(fields::kOnFlag) || f.has(fields::kNoAttr)) return;
        params.push_back({persist(std::string(f.attr)), nullptr, true});
    });
    return params;
}

// The relative joint-representation linear motion alone keeps its constructor's termination
// value within 1 to 100; its setter stores any 8-bit value.
PyObject* linear_relative_jrep_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = detail::record_new<FrcLinearRelativeJRep>(type, args, kwargs);
    if (self == nullptr) return nullptr;
    uint8_t& term = value_of<FrcLinearRelativeJRep>(self).term_value;
    term = std::clamp<uint8_t>(term, 1, 100);
    return self;
}

}  // namespace

template <class R>
PyTypeObject* build_instruction_record_class() {
    RecordSpec<R> spec;
    if constexpr (InstructionRequest<R>) {
        spec = constructible_spec<R>(ctor_params<R>());
        // The on-flag setters name their value "on" in conversion notes.
        spec.setter_notes = {{"no_blend", "on"}, {"wrist_joint", "on"}, {"mrot", "on"}};
    }
    if constexpr (std::is_same_v<R, FrcLinearRelativeJRep>) spec.custom_new = &linear_relative_jrep_new;
    return build_packet_class<R>(std::move(spec));
}

// Every record class is built here, whoever asks for it first.
#define KV_INSTRUCTION_CLASSES(Name)                                    \
    template PyTypeObject* build_instruction_record_class<rmi::Name>(); \
    template PyTypeObject* build_instruction_record_class<rmi::Name##Response>();
KV_INSTRUCTION_CLASSES(FrcWaitDIN)
KV_INSTRUCTION_CLASSES(FrcSetUFrame)
KV_INSTRUCTION_CLASSES(FrcSetUTool)
KV_INSTRUCTION_CLASSES(FrcWaitTime)
KV_INSTRUCTION_CLASSES(FrcSetPayLoad)
KV_INSTRUCTION_CLASSES(FrcCall)
KV_INSTRUCTION_CLASSES(FrcLinearMotion)
KV_INSTRUCTION_CLASSES(FrcLinearRelative)
KV_INSTRUCTION_CLASSES(FrcLinearRelativeJRep)
KV_INSTRUCTION_CLASSES(FrcJointMotion)
KV_INSTRUCTION_CLASSES(FrcJointRelative)
KV_INSTRUCTION_CLASSES(FrcCircularMotion)
KV_INSTRUCTION_CLASSES(FrcCircularRelative)
KV_INSTRUCTION_CLASSES(FrcJointMotionJRep)
KV_INSTRUCTION_CLASSES(FrcJointRelativeJRep)
KV_INSTRUCTION_CLASSES(FrcLinearMotionJRep)
#undef KV_INSTRUCTION_CLASSES

}  // namespace kelvane::py

namespace kelvane::rmi::py {

bool register_instructions(PyObject* m) {
    return kelvane::py::add_request_pairs<InstructionsByName>(m) &&
           kelvane::py::add_union_classes<Instruction, InstructionResponse>(m);
}

}  // namespace kelvane::rmi::py
