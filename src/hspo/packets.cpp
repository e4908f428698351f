// HSPO datagram decoding through a bounds-checked big-endian reader, and the packet texts.
#include "hspo/packets.hpp"

#include "common/byte_order.hpp"
#include "common/float_text.hpp"

namespace kelvane::hspo {

namespace {

// Reads the 14 header bytes in wire order: version, index and clock as 32-bit values, then the
// 16-bit type. This is kHeaderSize, so the type read here is the same value packet_type took from
// bytes 12 and 13.
template <class P>
void read_header(BeReader& r, P& p) {
    p.version = r.u32();
    p.index = r.u32();
    p.clock = r.u32();
    p.type = r.u16();
}

// Reads 14 header + 2 group + 6×4 pose + 4 status + 4 io = 48 bytes, which is kTcpSize. Bytes past
// that are left unread.
std::optional<Packet> decode_tcp(BeReader& r) {
    TcpCartesianPositionPacket p;
    read_header(r, p);
    p.motion_group = r.u16();
    p.x = r.f32();
    p.y = r.f32();
    p.z = r.f32();
    p.yaw = r.f32();
    p.pitch = r.f32();
    p.roll = r.f32();
    p.status = r.u32();
    p.io = r.u32();
    // Each read is made without its own check, and this one test after the last field covers them
    // all. A datagram shorter than the record yields nothing rather than a record that is only
    // partly filled.
    if (!r.ok()) return std::nullopt;
    return p;
}

// Reads 14 + 2 + 9×4 joints + 4 + 4 = 60 bytes, which is kJointSize. f32s fills all nine entries
// of the joint array.
std::optional<Packet> decode_joint(BeReader& r) {
    JointAnglesPacket p;
    read_header(r, p);
    p.motion_group = r.u16();
    r.f32s(p.joints);
    p.status = r.u32();
    p.io = r.u32();
    if (!r.ok()) return std::nullopt;
    return p;
}

// Reads 14 header + 10×4 data = 54 bytes, which is kVarSize. This record has no motion group,
// status or io.
std::optional<Packet> decode_var(BeReader& r) {
    VariablesPacket p;
    read_header(r, p);
    r.f32s(p.data);
    if (!r.ok()) return std::nullopt;
    return p;
}

// Formats each entry as a list entry and joins them with ", ". For example, {1, 0.5} gives "[1.0,
// 0.5]".
template <size_t N>
std::string list_text(const std::array<float, N>& values) {
    std::string out = "[";
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += list_f32(values[i]);
    }
    out += "]";
    return out;
}

std::string header_text(uint32_t version, uint32_t index, uint32_t clock, uint16_t type) {
    return "version: " + std::to_string(version) + ", index: " + std::to_string(index) +
           ", clock: " + std::to_string(clock) + ", type: " + std::to_string(type);
}

}  // namespace

std::optional<uint16_t> packet_type(std::span<const uint8_t> datagram) {
    if (datagram.size() < kHeaderSize) return std::nullopt;
    // The type is big-endian at offsets 12–13, after the three 32-bit header fields. It is taken
    // straight from the bytes so that an unknown type can be refused before any reader is built.
    return static_cast<uint16_t>((datagram[12] << 8) | datagram[13]);
}

// The reader starts again at byte 0, so each decoder reads the header again, type included. An
// unknown type or a datagram shorter than the header gives nothing.
std::optional<Packet> decode(std::span<const uint8_t> datagram) {
    const auto type = packet_type(datagram);
    if (!type) return std::nullopt;
    BeReader r(datagram);
    switch (*type) {
        case kTypeTcp: return decode_tcp(r);
        case kTypeJoint: return decode_joint(r);
        case kTypeVar: return decode_var(r);
        default: return std::nullopt;
    }
}

std::string plain_f32(float v) { return json::format_shortest(v, json::kPlainLayout); }

std::string list_f32(float v) { return json::format_shortest(v, json::kListLayout); }

std::string display(const TcpCartesianPositionPacket& p) {
    return "TcpCartesianPositionPacket { " + header_text(p.version, p.index, p.clock, p.type) +
           ", motion_group: " + std::to_string(p.motion_group) + ", x: " + plain_f32(p.x) +
           ", y: " + plain_f32(p.y) + ", z: " + plain_f32(p.z) + ", yaw: " + plain_f32(p.yaw) +
           ", pitch: " + plain_f32(p.pitch) + ", roll: " + plain_f32(p.roll) +
           ", status: " + std::to_string(p.status) + ", io: " + std::to_string(p.io) + " }";
}

std::string display(const JointAnglesPacket& p) {
    return "JointAnglesPacket { " + header_text(p.version, p.index, p.clock, p.type) +
           ", motion_group: " + std::to_string(p.motion_group) + ", joints: " + list_text(p.joints) +
           ", status: " + std::to_string(p.status) + ", io: " + std::to_string(p.io) + " }";
}

std::string display(const VariablesPacket& p) {
    return "VariablesPacket { " + header_text(p.version, p.index, p.clock, p.type) +
           ", data: " + list_text(p.data) + " }";
}

// AbsRad and AbsDeg make J3 absolute by adding J2: for example, J2 0.5 and J3 0.25 give a J3 of
// 0.75. AbsDeg and FanucDeg then turn the rotary joints into degrees, so FanucDeg keeps J3
// relative. Any other format returns the values unchanged.
std::array<float, 9> convert_joints(const std::array<float, 9>& raw, JointFormat format, const JointTemplate& tmpl) {
    std::array<float, 9> v = raw;
    if (format == JointFormat::AbsRad || format == JointFormat::AbsDeg) v[2] = v[2] + v[1];
    if (format == JointFormat::AbsDeg || format == JointFormat::FanucDeg) {
        // Two roundings, times 180 then over pi, as the controller's own conversion does; a
        // single multiplication by 57.29578 can differ in the last bit.
        constexpr float kPi = 3.14159274f;
        // Only joints the template lists, up to nine, are looked at. Joints past a shorter
        // template stay in radians, and linear joints are never scaled. For example, 3.14159274f
        // becomes 180.
        const size_t n = std::min<size_t>(tmpl.joints.size(), 9);
        for (size_t i = 0; i < n; ++i) {
            if (tmpl.joints[i] == JointType::Rotary) v[i] = v[i] * 180.0f / kPi;
        }
    }
    return v;
}

}  // namespace kelvane::hspo
