// What every RMI request and reply class shares, written once: str() as the envelope's
// pretty JSON, the envelope conversions (from_send_packet, into_send_packet,
// from_response_packet, into_response_packet), counterpart_typeinfo and the constructor's
// signature; the family union classes (Command, CommandResponse, ...) with their packet_name /
// error_id / sequence_id attributes; and the registration of a family's classes. A packet class
// is its field table plus build_packet_class<R>(spec).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "py/module_fill.hpp"
#include "py/records.hpp"
#include "py/unions.hpp"
#include "rmi/bindings/packets.hpp"

namespace kelvane::rmi::packet_methods {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Whether family type F (Communication, Command, ...) has record R among its packets.
template <class F, class R>
constexpr bool family_holds() {
    if constexpr (requires(F& f) { f.v; })
        return rmi::detail::in_variant<R, std::remove_cvref_t<decltype(std::declval<F&>().v)>>::value;
    else
        return false;
}

// Position of R's family in envelope Env, or npos when no family of Env holds R.
template <class Env, class R, std::size_t I = 0>
constexpr std::size_t family_index() {
    using V = decltype(Env::v);
    if constexpr (I == std::variant_size_v<V>)
        return npos;
    else if constexpr (family_holds<std::variant_alternative_t<I, V>, R>())
        return I;
    else
        return family_index<Env, R, I + 1>();
}

template <class R>
inline constexpr bool is_request = family_index<SendPacket, R>() != npos;
template <class R>
inline constexpr bool is_reply = family_index<ResponsePacket, R>() != npos;

// The envelope Env around a copy of `r` in R's family.
template <class Env, class R>
Env wrap(const R& r) {
    using F = std::variant_alternative_t<family_index<Env, R>(), decltype(Env::v)>;
    F family{};
    family.v.template emplace<R>(r);
    return Env{std::move(family)};
}

// The record R held by `env`, or nullptr when it holds another packet.
template <class Env, class R>
const R* unwrap(const Env& env) {
    const auto* family = std::get_if<family_index<Env, R>()>(&env.v);
    return family != nullptr ? std::get_if<R>(&family->v) : nullptr;
}

template <class R>
using Envelope = std::conditional_t<is_request<R>, SendPacket, ResponsePacket>;

template <class R>
constexpr bool has_counterpart() {
    return requires { typename fields::Record<R>::counterpart; };
}

// The family names in envelope order. A request union bears its family's name, a reply union
// that name followed by "Response".
inline constexpr std::array<std::string_view, 3> kFamilyNames = {"Communication", "Command", "Instruction"};

// The family a union makes up in the request or the reply envelope; kFamilyNames.size() or more
// for any other type (the never-packet included).
template <class U>
inline constexpr std::size_t request_family = rmi::detail::variant_index<U, decltype(SendPacket::v)>::value;
template <class U>
inline constexpr std::size_t reply_family = rmi::detail::variant_index<U, decltype(ResponsePacket::v)>::value;
template <class U>
inline constexpr bool is_reply_union = reply_family<U> < kFamilyNames.size();

// The unions of the three packet families: Communication, Command, Instruction and their replies.
template <class U>
concept FamilyUnion = request_family<U> < kFamilyNames.size() || is_reply_union<U>;

template <FamilyUnion U>
std::string union_name() {
    if constexpr (is_reply_union<U>)
        return std::string(kFamilyNames[reply_family<U>]) + "Response";
    else
        return std::string(kFamilyNames[request_family<U>]);
}

}  // namespace kelvane::rmi::packet_methods

namespace kelvane::py {

namespace packet_detail {

namespace pm = rmi::packet_methods;

template <class R>
std::string call_name(const char* method) {
    return std::string(fields::Record<R>::name) + "." + method + "()";
}

template <class R>
PyObject* packet_str(PyObject* self) {
    SharedBorrow b(borrow_flag<R>(self));
    if (!b) return nullptr;
    return new_str(pm::wrap<pm::Envelope<R>>(value_of<R>(self)).to_json_pretty());
}

// from_send_packet(packet) / from_response_packet(packet): a new R from the envelope.
template <class R>
PyObject* from_envelope(PyObject*, PyObject* args, PyObject* kwargs) {
    using Env = pm::Envelope<R>;
    static const Param params[] = {{"packet", true}};
    PyObject* given[1];
    // Made once: replies pass through here on every typed wait.
    static const std::string call = call_name<R>(pm::is_request<R> ? "from_send_packet" : "from_response_packet");
    if (!bind_args(call, params, args, kwargs, given)) return nullptr;
    Env env{};
    if (!take<Env>(given[0], "packet", env)) return nullptr;
    const R* r = pm::unwrap<Env, R>(env);
    if (r == nullptr) return raise(PyExc_ValueError, "Packet type mismatch");
    return Conv<R>::to_py(*r);
}

// into_send_packet() / into_response_packet(): a new envelope object around a copy.
template <class R>
PyObject* into_envelope(PyObject* self, PyObject*) {
    SharedBorrow b(borrow_flag<R>(self));
    if (!b) return nullptr;
    return Conv<pm::Envelope<R>>::to_py(pm::wrap<pm::Envelope<R>>(value_of<R>(self)));
}

template <class R>
PyObject* counterpart_typeinfo(PyObject*, PyObject*) {
    PyTypeObject* t = class_of<typename fields::Record<R>::counterpart>();
    if (t == nullptr) return nullptr;
    return Py_NewRef(reinterpret_cast<PyObject*>(t));
}

template <class U>
PyObject* family_packet_name(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<U>(self));
    if (!b) return nullptr;
    return new_str(value_of<U>(self).packet_name());
}

template <class U>
PyObject* family_error_id(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<U>(self));
    if (!b) return nullptr;
    return PyLong_FromUnsignedLong(value_of<U>(self).error_id());
}

template <class U>
PyObject* family_sequence_id(PyObject* self, void*) {
    SharedBorrow b(borrow_flag<U>(self));
    if (!b) return nullptr;
    return PyLong_FromUnsignedLong(value_of<U>(self).sequence_id());
}

// A variant class bears its kind's name on both sides of a family: the record class name
// without "Response" ("FrcReadDIN" for FrcReadDIN and FrcReadDINResponse).
template <class U, std::size_t... I>
std::vector<std::string> kind_names(std::index_sequence<I...>) {
    auto kind = [](std::string_view record) {
        constexpr std::string_view suffix = "Response";
        if (record.ends_with(suffix)) record.remove_suffix(suffix.size());
        return std::string(record);
    };
    return {kind(fields::Record<std::variant_alternative_t<I, decltype(U::v)>>::name)...};
}

}  // namespace packet_detail

// "FrcInitialize(group_mask=None, ..., rtsa=False, ...)": the constructor's parameters in order,
// optionals defaulting to None and on-flags to False.
template <class R>
std::string ctor_signature(const std::vector<CtorParam>& params) {
    std::string sig = std::string(fields::Record<R>::name) + "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i != 0) sig += ", ";
        sig += params[i].name;
        if (params[i].required) continue;
        const std::string_view attr = params[i].attr ? params[i].attr : params[i].name;
        bool flag = false;
        fields::for_each_field<R>(
            [&](const auto& f) { flag = flag || (f.attr == attr && f.has(fields::kOnFlag)); });
        sig += flag ? "=False" : "=None";
    }
    return sig + ")";
}

// The spec of a packet class that Python may build, with these constructor parameters.
template <class R>
RecordSpec<R> constructible_spec(std::vector<CtorParam> params = {}) {
    RecordSpec<R> spec;
    spec.constructible = true;
    spec.signature = ctor_signature<R>(params);
    spec.ctor = std::move(params);
    return spec;
}

// str() and, for packets that answer or are answered, the envelope conversions and
// counterpart_typeinfo: request classes get from_send_packet / into_send_packet, reply
// classes from_response_packet / into_response_packet.
template <class R>
void add_packet_methods(RecordSpec<R>& spec) {
    namespace pm = rmi::packet_methods;
    namespace pd = packet_detail;
    static_assert(pm::is_request<R> != pm::is_reply<R>, "a packet record belongs to one envelope");
    spec.str = &pd::packet_str<R>;
    if constexpr (pm::has_counterpart<R>()) {
        const bool request = pm::is_request<R>;
        auto* from = reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&pd::from_envelope<R>));
        spec.methods.push_back(method(request ? "from_send_packet" : "from_response_packet", from,
                                      METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                                      request ? "from_send_packet(packet)" : "from_response_packet(packet)"));
        spec.methods.push_back(method(request ? "into_send_packet" : "into_response_packet",
                                      &pd::into_envelope<R>, METH_NOARGS,
                                      request ? "into_send_packet($self)" : "into_response_packet($self)"));
        spec.methods.push_back(method("counterpart_typeinfo", &pd::counterpart_typeinfo<R>,
                                      METH_NOARGS | METH_STATIC, "counterpart_typeinfo()"));
    }
}

// A packet record's class: named after its table, read-only unless the spec says otherwise,
// with the packet methods above.
template <class R>
PyTypeObject* build_packet_class(RecordSpec<R> spec) {
    if (spec.name.empty()) spec.name = std::string(fields::Record<R>::name);
    add_packet_methods(spec);
    return build_record_class<R>(std::move(spec));
}

// The attributes of a family union's base class, all read-only: packet_name, error_id where the
// family has one, and sequence_id where its replies carry one.
template <class U>
std::vector<PyGetSetDef> family_getsets() {
    std::vector<PyGetSetDef> out;
    out.push_back(
        PyGetSetDef{"packet_name", &packet_detail::family_packet_name<U>, nullptr, nullptr, nullptr});
    if constexpr (requires(const U& u) { u.error_id(); })
        out.push_back(PyGetSetDef{"error_id", &packet_detail::family_error_id<U>, nullptr, nullptr, nullptr});
    // Requests are numbered only when sent: the number is an attribute of replies alone.
    if constexpr (rmi::packet_methods::is_reply_union<U> && requires(const U& u) { u.sequence_id(); })
        out.push_back(
            PyGetSetDef{"sequence_id", &packet_detail::family_sequence_id<U>, nullptr, nullptr, nullptr});
    return out;
}

// The class of a family union, with one variant class per kind in variant order.
template <rmi::packet_methods::FamilyUnion U>
UnionSpec<U> family_union_spec() {
    UnionSpec<U> spec;
    spec.name = rmi::packet_methods::union_name<U>();
    spec.variant_names =
        packet_detail::kind_names<U>(std::make_index_sequence<std::variant_size_v<decltype(U::v)>>{});
    spec.getset = family_getsets<U>();
    return spec;
}

// Every family union is bound the same way. spec() is defined here for the reason given beside
// the command record classes (GCC 12 and out-of-line members of constrained partial
// specializations).
template <class U>
    requires rmi::packet_methods::FamilyUnion<U>
struct UnionPy<U> {
    static UnionSpec<U> spec() { return family_union_spec<U>(); }
};

// ---- registration ----

// Adds the record classes R..., each under its own class name, in that order.
template <class... R>
bool add_record_classes(PyObject* module) {
    return (add_class(module, fields::Record<R>::name.data(), class_of<R>()) && ...);
}

namespace packet_detail {

template <class Requests, std::size_t... I>
bool add_request_pairs(PyObject* module, std::index_sequence<I...>) {
    return (
        add_record_classes<std::tuple_element_t<I, Requests>,
                           typename fields::Record<std::tuple_element_t<I, Requests>>::counterpart>(module) &&
        ...);
}

}  // namespace packet_detail

// Adds each request class of the tuple Requests directly followed by its reply class.
template <class Requests>
bool add_request_pairs(PyObject* module) {
    return packet_detail::add_request_pairs<Requests>(
        module, std::make_index_sequence<std::tuple_size_v<Requests>>{});
}

// Adds the family unions U..., each under its name, in that order.
template <rmi::packet_methods::FamilyUnion... U>
bool add_union_classes(PyObject* module) {
    return (add_class(module, rmi::packet_methods::union_name<U>().c_str(), class_of<U>()) && ...);
}

}  // namespace kelvane::py
