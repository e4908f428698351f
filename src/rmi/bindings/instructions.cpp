// Python classes of the RMI instructions, all built from the records' field tables with the
// shared packet methods: request classes with their constructors, reply classes without, and
// the two union classes.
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

template <class R>
std::string signature_of(const std::vector<CtorParam>& params) {
    std::string sig = std::string(fields::Record<R>::name) + "(";
    for (size_t i = 0; i < params.size(); ++i) sig += (i == 0 ? "" : ", ") + std::string(params[i].name);
    return sig + ")";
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

template <class R>
PyTypeObject* build_instruction_class() {
    RecordSpec<R> spec;
    if constexpr (InstructionRequest<R>) {
        spec.constructible = true;
        spec.ctor = ctor_params<R>();
        spec.signature = signature_of<R>(spec.ctor);
        // The on-flag setters name their value "on" in conversion notes.
        spec.setter_notes = {{"no_blend", "on"}, {"wrist_joint", "on"}, {"mrot", "on"}};
    }
    if constexpr (std::is_same_v<R, FrcLinearRelativeJRep>) spec.custom_new = &linear_relative_jrep_new;
    return build_packet_class<R>(std::move(spec));
}

// ---- unions ----

PyObject* reply_sequence_id(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<InstructionResponse>(self));
    if (!b) return nullptr;
    return PyLong_FromUnsignedLong(value_of<InstructionResponse>(self).sequence_id());
}

// Variant classes bear the request kind's name on both sides ("FrcWaitDIN").
template <class U>
UnionSpec<U> union_spec(const char* name) {
    UnionSpec<U> spec;
    spec.name = name;
    spec.variant_names.assign(kInstructionClassNames.begin(), kInstructionClassNames.end());
    spec.getset = family_getsets<U>();
    return spec;
}

}  // namespace

template <class R>
PyTypeObject* build_instruction_record_class() {
    return build_instruction_class<R>();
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

UnionSpec<rmi::Instruction> UnionPy<rmi::Instruction>::spec() {
    return union_spec<rmi::Instruction>("Instruction");
}

UnionSpec<rmi::InstructionResponse> UnionPy<rmi::InstructionResponse>::spec() {
    auto spec = union_spec<rmi::InstructionResponse>("InstructionResponse");
    spec.getset.push_back(PyGetSetDef{"sequence_id", &reply_sequence_id, nullptr, nullptr, nullptr});
    return spec;
}

}  // namespace kelvane::py

namespace kelvane::rmi::py {

using kelvane::py::add_class;
using kelvane::py::class_of;

bool register_instructions(PyObject* m) {
    const bool pairs = std::apply(
        [&](auto... request) {
            auto add = [&](auto r) {
                using Request = decltype(r);
                using Reply = fields::Record<Request>::counterpart;
                return add_class(m, fields::Record<Request>::name.data(), class_of<Request>()) &&
                       add_class(m, fields::Record<Reply>::name.data(), class_of<Reply>());
            };
            return (add(request) && ...);
        },
        InstructionsByName{});
    return pairs && add_class(m, "Instruction", class_of<Instruction>()) &&
           add_class(m, "InstructionResponse", class_of<InstructionResponse>());
}

}  // namespace kelvane::rmi::py
