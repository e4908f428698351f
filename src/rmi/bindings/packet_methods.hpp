// What every RMI request and reply class shares, written once: str() as the envelope's
// pretty JSON, the envelope conversions (from_send_packet, into_send_packet,
// from_response_packet, into_response_packet), counterpart_typeinfo, and the packet_name /
// error_id attributes of the family unions. A packet class is its field table plus
// build_packet_class<R>(spec).
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "py/records.hpp"
#include "rmi/bindings/packets.hpp"

namespace kelvane::rmi::packet_methods {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class R, class V>
struct in_variant : std::false_type {};
template <class R, class... T>
struct in_variant<R, std::variant<T...>> : std::bool_constant<(std::is_same_v<R, T> || ...)> {};

// Whether family type F (Communication, Command, ...) has record R among its packets.
template <class F, class R>
constexpr bool family_holds() {
    if constexpr (requires(F& f) { f.v; })
        return in_variant<R, std::remove_cvref_t<decltype(std::declval<F&>().v)>>::value;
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
    const char* name = pm::is_request<R> ? "from_send_packet" : "from_response_packet";
    if (!bind_args(call_name<R>(name), params, args, kwargs, given)) return nullptr;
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

}  // namespace packet_detail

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

// The attributes of a family union's base class: read-only packet_name, and error_id where
// the family has one.
template <class U>
std::vector<PyGetSetDef> family_getsets() {
    std::vector<PyGetSetDef> out;
    out.push_back(
        PyGetSetDef{"packet_name", &packet_detail::family_packet_name<U>, nullptr, nullptr, nullptr});
    if constexpr (requires(const U& u) { u.error_id(); })
        out.push_back(PyGetSetDef{"error_id", &packet_detail::family_error_id<U>, nullptr, nullptr, nullptr});
    return out;
}

}  // namespace kelvane::py
