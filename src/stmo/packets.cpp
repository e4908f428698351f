// Stream Motion packet values: command construction, joint conversion and text forms.
#include "stmo/packets.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace kelvane::stmo {

std::string_view name(IoType type) {
    switch (type) {
        case IoType::None: return "None";
        case IoType::DI: return "DI";
        case IoType::DO: return "DO";
        case IoType::RI: return "RI";
        case IoType::RO: return "RO";
        case IoType::SI: return "SI";
        case IoType::SO: return "SO";
        case IoType::WI: return "WI";
        case IoType::WO: return "WO";
        case IoType::UI: return "UI";
        case IoType::UO: return "UO";
        case IoType::WSI: return "WSI";
        case IoType::WSO: return "WSO";
        case IoType::F: return "F";
        case IoType::M: return "M";
    }
    return "?";
}

namespace text {
namespace {

template <class F>
std::string non_finite(F v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

// The shortest round-trip digits of a finite non-zero value and the decimal exponent of the first.
struct Digits {
    bool negative = false;
    std::string digits;
    int exp = 0;
};

template <class F>
Digits shortest_digits(F v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
    Digits d;
    if (s.front() == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    const size_t e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') d.digits += c;
    std::from_chars(s.data() + e + 2, s.data() + s.size(), d.exp);  // after "e+" / "e-"
    if (s[e + 1] == '-') d.exp = -d.exp;
    return d;
}

// Fixed notation of the digits, padded with zeros (never with the binary value's digits); whole
// numbers get ".0" only when asked.
std::string fixed_text(const Digits& d, bool whole_fraction) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    const int point = d.exp + 1;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += d.digits;
    } else if (point >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(point - n), '0');
        if (whole_fraction) out += ".0";
    } else {
        out.append(d.digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(d.digits, static_cast<size_t>(point));
    }
    return out;
}

template <class F>
std::string list_item_of(F v) {
    if (!std::isfinite(v)) return non_finite(v);
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    const Digits d = shortest_digits(v);
    if (d.exp >= -4 && d.exp < 16) return fixed_text(d, true);
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    out += std::to_string(d.exp);
    return out;
}

}  // namespace

std::string plain(float v) {
    if (!std::isfinite(v)) return non_finite(v);
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    return fixed_text(shortest_digits(v), false);
}

std::string list_item(float v) { return list_item_of(v); }
std::string list_item(double v) { return list_item_of(v); }

}  // namespace text

std::string PoseData::display() const {
    using text::plain;
    return "PoseData { x: " + plain(x) + ", y: " + plain(y) + ", z: " + plain(z) + ", w: " + plain(w) +
           ", p: " + plain(p) + ", r: " + plain(r) + ", e1: " + plain(e1) + ", e2: " + plain(e2) +
           ", e3: " + plain(e3) + " }";
}

MotionCommandPacket MotionCommandPacket::from_pose(const PoseData& pose) {
    MotionCommandPacket c;
    const auto a = pose.to_array();
    for (size_t i = 0; i < 9; ++i) c.position[i] = static_cast<double>(a[i]);
    return c;
}

std::expected<MotionCommandPacket, StreamMotionError> MotionCommandPacket::try_from_joints(
    JointFormat format, const JointTemplate& tmpl, std::vector<double> joints) {
    convert_from(JointFormat::FanucDeg, format, tmpl, joints);
    const size_t n = tmpl.size();
    if (n < 4 || n > 9) {
        const auto count = static_cast<uint8_t>(std::min<size_t>(n, std::numeric_limits<uint8_t>::max()));
        return std::unexpected(StreamMotionError(StreamMotionError::InvalidJointCount{count}));
    }
    if (joints.size() < n)
        return std::unexpected(StreamMotionError(JointDataSizeError{static_cast<uint64_t>(joints.size())}));
    MotionCommandPacket c;
    c.joint_format = true;
    for (size_t i = 0; i < n; ++i) c.position[i] = joints[i];
    return c;
}

namespace {
const char* yes_no(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string MotionCommandPacket::display() const {
    return "MotionCommandPacketDouble { seq: " + std::to_string(seq) + ", last_command: " + yes_no(last_command) +
           ", read_io_type: " + std::string(name(read_io_type)) + ", read_io_index: " +
           std::to_string(read_io_index) + ", read_io_mask: " + std::to_string(read_io_mask) +
           ", joint_format: " + yes_no(joint_format) + ", write_io_type: " + std::string(name(write_io_type)) +
           ", write_io_index: " + std::to_string(write_io_index) + ", write_io_mask: " +
           std::to_string(write_io_mask) + ", write_io_value: " + std::to_string(write_io_value) +
           ", joints: " + text::list(position) + " }";
}

std::string StatusBitfield::display() const {
    return std::string("StatusBitfield(ready_for_commands: ") + yes_no(ready_for_commands) +
           ", command_received: " + yes_no(command_received) + ", sysrdy: " + yes_no(sysrdy) +
           ", in_motion: " + yes_no(in_motion) + ", packet_rate: " + std::to_string(packet_rate) + ")";
}

std::array<float, 9> joints_from_fanuc_deg(const std::array<float, 9>& joints, JointFormat format,
                                           const JointTemplate& tmpl) {
    std::array<float, 9> v = joints;
    if (format == JointFormat::AbsDeg || format == JointFormat::AbsRad) v[2] = v[2] + v[1];
    if (format == JointFormat::FanucRad || format == JointFormat::AbsRad) {
        const size_t n = std::min<size_t>(tmpl.size(), 9);
        for (size_t i = 0; i < n; ++i)
            if (tmpl.joints[i] == JointType::Rotary) v[i] = v[i] / 180.0f * 3.1415927f;
    }
    return v;
}

std::string RobotStatusPacket::display() const {
    return "RobotStatePacket ( seq: " + std::to_string(seq) + ", status: " + status_bits().display() +
           ", read_io_type: " + std::to_string(read_io_type) + ", read_io_index: " + std::to_string(read_io_index) +
           ", read_io_mask: " + std::to_string(read_io_mask) + ", read_io_value: " + std::to_string(read_io_value) +
           ", time_stamp: " + std::to_string(time_stamp) + ", pose: " + pose.display() +
           ", joints: " + text::list(joints) + ", motor_current: " + text::list(motor_current) + " )";
}

}  // namespace kelvane::stmo
