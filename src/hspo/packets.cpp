// HSPO datagram decoding through a bounds-checked big-endian reader, and the packet texts.
#include "hspo/packets.hpp"

#include <bit>
#include <charconv>
#include <cmath>

namespace kelvane::hspo {

namespace {

// Reads big-endian fields front to back; any read past the end fails and stays failed.
class BeReader {
  public:
    explicit BeReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }

    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    float f32() { return std::bit_cast<float>(u32()); }

  private:
    uint64_t take(size_t n) {
        if (!ok_ || bytes_.size() - pos_ < n) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
        pos_ += n;
        return v;
    }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

template <class P>
void read_header(BeReader& r, P& p) {
    p.version = r.u32();
    p.index = r.u32();
    p.clock = r.u32();
    p.type = r.u16();
}

template <size_t N>
void read_floats(BeReader& r, std::array<float, N>& out) {
    for (float& v : out) v = r.f32();
}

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
    if (!r.ok()) return std::nullopt;
    return p;
}

std::optional<Packet> decode_joint(BeReader& r) {
    JointAnglesPacket p;
    read_header(r, p);
    p.motion_group = r.u16();
    read_floats(r, p.joints);
    p.status = r.u32();
    p.io = r.u32();
    if (!r.ok()) return std::nullopt;
    return p;
}

std::optional<Packet> decode_var(BeReader& r) {
    VariablesPacket p;
    read_header(r, p);
    read_floats(r, p.data);
    if (!r.ok()) return std::nullopt;
    return p;
}

// NaN, infinities and zeros have fixed texts; nullopt for every other value.
std::optional<std::string> special_text(float v, bool list) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0f) {
        if (list) return std::signbit(v) ? "-0.0" : "0.0";
        return std::signbit(v) ? "-0" : "0";
    }
    return std::nullopt;
}

// Shortest round-trip digits of a finite non-zero float: the value is D.IGITS times 10^exp.
struct Digits {
    bool negative = false;
    std::string digits;  // no leading or trailing zeros
    int exp = 0;         // power of ten of the first digit
};

Digits shortest_digits(float v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    Digits d;
    if (!s.empty() && s[0] == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    const size_t e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') d.digits += c;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    std::string_view exp = s.substr(e + 1);
    const bool neg_exp = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), d.exp);
    if (neg_exp) d.exp = -d.exp;
    return d;
}

// Positional layout of the shortest digits; `min_frac` forces ".0" on whole values.
std::string positional(const Digits& d, bool min_frac) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    if (d.exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.exp - 1), '0');
        out += d.digits;
    } else if (d.exp + 1 >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(d.exp + 1 - n), '0');
        if (min_frac) out += ".0";
    } else {
        out += d.digits.substr(0, static_cast<size_t>(d.exp + 1));
        out += '.';
        out += d.digits.substr(static_cast<size_t>(d.exp + 1));
    }
    return out;
}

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
    return static_cast<uint16_t>((datagram[12] << 8) | datagram[13]);
}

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

std::string plain_f32(float v) {
    if (auto s = special_text(v, false)) return *s;
    return positional(shortest_digits(v), false);
}

std::string list_f32(float v) {
    if (auto s = special_text(v, true)) return *s;
    const float mag = std::fabs(v);
    const Digits d = shortest_digits(v);
    if (mag < 1e16f && mag >= 1e-4f) return positional(d, true);
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exp);
}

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

std::array<float, 9> convert_joints(const std::array<float, 9>& raw, JointFormat format, const JointTemplate& tmpl) {
    std::array<float, 9> v = raw;
    if (format == JointFormat::AbsRad || format == JointFormat::AbsDeg) v[2] = v[2] + v[1];
    if (format == JointFormat::AbsDeg || format == JointFormat::FanucDeg) {
        // Two roundings, times 180 then over pi, as the controller's own conversion does; a
        // single multiplication by 57.29578 can differ in the last bit.
        constexpr float kPi = 3.14159274f;
        const size_t n = std::min<size_t>(tmpl.joints.size(), 9);
        for (size_t i = 0; i < n; ++i) {
            if (tmpl.joints[i] == JointType::Rotary) v[i] = v[i] * 180.0f / kPi;
        }
    }
    return v;
}

}  // namespace kelvane::hspo
