// Stream Motion packet values: command construction, joint conversion and text forms.
#include "stmo/packets.hpp"

#include <cmath>
#include <limits>

#include "common/float_text.hpp"

namespace kelvane::stmo {

// Any byte outside the listed codes, as when a value is cast from a raw wire byte, is named "?".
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

std::string plain(float v) { return json::format_shortest(v, json::kPlainLayout); }
std::string list_item(float v) { return json::format_shortest(v, json::kListLayout); }
std::string list_item(double v) { return json::format_shortest(v, json::kListLayout); }

}  // namespace text

std::string PoseData::display() const {
    using text::plain;
    return "PoseData { x: " + plain(x) + ", y: " + plain(y) + ", z: " + plain(z) + ", w: " + plain(w) +
           ", p: " + plain(p) + ", r: " + plain(r) + ", e1: " + plain(e1) + ", e2: " + plain(e2) +
           ", e3: " + plain(e3) + " }";
}

// The nine pose fields go into position in x, y, z, w, p, r, e1, e2, e3 order, widened to double.
// joint_format stays false, which marks the packet as a pose.
MotionCommandPacket MotionCommandPacket::from_pose(const PoseData& pose) {
    MotionCommandPacket c;
    const auto a = pose.to_array();
    for (size_t i = 0; i < 9; ++i) c.position[i] = static_cast<double>(a[i]);
    return c;
}

// `joints` is a copy, and it is converted in place before any check. A template size outside 4 to
// 9 is reported saturated to a byte, so 300 joints report 255. Too few values report the count
// given. Only the first n values are copied, so positions n to 8 stay 0.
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

// All nine positions are checked, unused ones included, and their zeros always pass. joint_format
// picks the name table, so index 1 reads "J2" for joints and "y" for a pose.
std::optional<std::string_view> MotionCommandPacket::first_non_finite() const {
    static constexpr std::string_view kJoints[] = {"J1", "J2", "J3", "J4", "J5", "J6", "J7", "J8", "J9"};
    static constexpr std::string_view kPose[] = {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"};
    // Values go out in single precision wherever the layout asks for it (poses, older
    // controllers), so one that rounds beyond that range would arrive as an infinity.
    for (size_t i = 0; i < position.size(); ++i)
        if (!std::isfinite(json::narrow_to_f32(position[i]))) return joint_format ? kJoints[i] : kPose[i];
    return std::nullopt;
}

// reserved is not printed. The IoType fields go through name(), so an unknown code shows as "?".
std::string MotionCommandPacket::display() const {
    return "MotionCommandPacketDouble { seq: " + std::to_string(seq) + ", last_command: " + yes_no(last_command) +
           ", read_io_type: " + std::string(name(read_io_type)) + ", read_io_index: " +
           std::to_string(read_io_index) + ", read_io_mask: " + std::to_string(read_io_mask) +
           ", joint_format: " + yes_no(joint_format) + ", write_io_type: " + std::string(name(write_io_type)) +
           ", write_io_index: " + std::to_string(write_io_index) + ", write_io_mask: " +
           std::to_string(write_io_mask) + ", write_io_value: " + std::to_string(write_io_value) +
           ", joints: " + text::list(position) + " }";
}

// packet_rate is the status byte's upper four bits, printed as a number from 0 to 15.
std::string StatusBitfield::display() const {
    return std::string("StatusBitfield(ready_for_commands: ") + yes_no(ready_for_commands) +
           ", command_received: " + yes_no(command_received) + ", sysrdy: " + yes_no(sysrdy) +
           ", in_motion: " + yes_no(in_motion) + ", packet_rate: " + std::to_string(packet_rate) + ")";
}

// Re-basing comes before the radian conversion, so in AbsRad J3 is converted as J3 + J2: J2 = 30
// and J3 = −10 give 20 degrees, then about 0.349 radians. Non-rotary joints and joints past the
// template's count keep their units.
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

// read_io_type is printed as its raw number rather than through name(), since it holds whatever
// byte the controller echoed.
std::string RobotStatusPacket::display() const {
    return "RobotStatePacket ( seq: " + std::to_string(seq) + ", status: " + status_bits().display() +
           ", read_io_type: " + std::to_string(read_io_type) + ", read_io_index: " + std::to_string(read_io_index) +
           ", read_io_mask: " + std::to_string(read_io_mask) + ", read_io_value: " + std::to_string(read_io_value) +
           ", time_stamp: " + std::to_string(time_stamp) + ", pose: " + pose.display() +
           ", joints: " + text::list(joints) + ", motor_current: " + text::list(motor_current) + " )";
}

}  // namespace kelvane::stmo
