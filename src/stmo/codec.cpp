// Encoding and decoding of Stream Motion datagrams, big-endian at fixed offsets.
#include "stmo/codec.hpp"

#include "common/byte_order.hpp"
#include "common/float_text.hpp"
#include "common/logging.hpp"

namespace kelvane::stmo {

namespace {

// Log target shared by every message in this file.
constexpr const char* kProto = "kelvane::stmo::proto";

// Reads nine big-endian f32 values in stored order, then PoseData::from_array maps them to fields.
PoseData read_pose(BeReader& r) {
    std::array<float, 9> a;
    r.f32s(a);
    return PoseData::from_array(a);
}

// type is the first header word. size is the full encoded length in bytes, header included, and is
// checked against the caller's buffer.
struct Layout {
    uint32_t type;
    size_t size;
};

// Chooses by variant index, so the cases follow the order of TxPackets' alternatives, and each
// size includes the 8-byte header of two u32. A joint command uses layout 5 only from
// protocol_version 2; for example, protocol 1 with joint_format set still gets layout 1 of 64
// bytes.
Layout layout_of(const TxPackets& packet, uint32_t protocol_version) {
    switch (packet.index()) {
        case 0: return {0, 8};
        case 1: {
            const auto& c = std::get<MotionCommandPacket>(packet);
            if (protocol_version >= 2 && c.joint_format) return {5, 104};
            // 64 = 8 header bytes + 20 bytes of fixed fields and filler + 36 bytes, which is room
            // for nine f32 positions.
            return {1, 64};
        }
        case 2: return {2, 8};
        case 3: return {3, 16};
        case 4: return {4, 8};
        // Any other index falls here and gets type 6 with a header-only body.
        default: return {6, 8};
    }
}

void write_command(BeWriter& w, const MotionCommandPacket& c, bool dbl) {
    w.u32(c.seq);
    w.u8(c.last_command ? 1 : 0);
    w.u8(static_cast<uint8_t>(c.read_io_type));
    w.u16(c.read_io_index);
    w.u16(c.read_io_mask);
    // The format byte is 1 whenever the f64 layout is used; otherwise it follows joint_format, so
    // a joint command under protocol 1 is flagged 1 but carries f32 values.
    w.u8(dbl ? 1 : (c.joint_format ? 1 : 0));
    w.u8(static_cast<uint8_t>(c.write_io_type));
    w.u16(c.write_io_index);
    w.u16(c.write_io_mask);
    w.u16(c.write_io_value);
    // The f64 layout puts the reserved u16 values where the f32 layout writes a single 0xFFFF.
    if (dbl) {
        for (uint16_t r : c.reserved) w.u16(r);
        for (double v : c.position) w.f64(v);
    } else {
        w.u16(0xFFFF);
        // Each double is narrowed by json::narrow_to_f32 before it is written.
        for (double v : c.position) w.f32(json::narrow_to_f32(v));
    }
}

}  // namespace

uint32_t header_version_for(const TxPackets& packet, uint32_t protocol_version) {
    // StartPacket and VersionNumberRequest always carry kFixedHeaderVersion; every other packet
    // carries protocol_version.
    if (std::holds_alternative<StartPacket>(packet) || std::holds_alternative<VersionNumberRequest>(packet))
        return kFixedHeaderVersion;
    return protocol_version;
}

std::expected<size_t, StreamMotionError> encode_into(const TxPackets& packet, uint32_t header_version,
                                                     uint32_t protocol_version, std::span<uint8_t> out) {
    // The size check comes first, so a short buffer gets an EncodingError and nothing is written.
    // For example, a 32-byte span for a 64-byte command gives "buffer of 32 bytes cannot hold 64".
    const Layout layout = layout_of(packet, protocol_version);
    if (out.size() < layout.size)
        return std::unexpected(StreamMotionError(StreamMotionError::EncodingError{
            "buffer of " + std::to_string(out.size()) + " bytes cannot hold " + std::to_string(layout.size)}));
    BeWriter w(out);
    w.u32(layout.type);
    w.u32(header_version);
    // Only commands and threshold table requests have a body; every other packet is just the two
    // header words.
    if (const auto* c = std::get_if<MotionCommandPacket>(&packet)) {
        // layout.type == 5 tells write_command to use the f64 layout chosen in layout_of.
        write_command(w, *c, layout.type == 5);
    } else if (const auto* t = std::get_if<ThresholdTableRequest>(&packet)) {
        w.u32(t->axis_number);
        w.u32(t->limit_type);
    }
    KV_LOG(log::Level::Trace, kProto, "Encoded packet", {"packet_type", layout.type},
           {"len", static_cast<uint64_t>(w.pos() - 8)});
    // Returns the number of bytes actually written, counted from the start of out.
    return w.pos();
}

std::optional<RxPackets> decode_from(std::span<const uint8_t> data) {
    if (data.size() < 8) {
        KV_LOG(log::Level::Warn, kProto, "Received packet too short", {"len", static_cast<uint64_t>(data.size())});
        return std::nullopt;
    }
    BeReader head(data);
    const uint32_t type = head.u32();
    // A version response is read from the second header word alone, with no further length check.
    if (type == 6) return RxPackets(VersionNumberResponsePacket{head.u32()});
    size_t layout = 0;
    const char* mismatch = nullptr;
    // Minimum total lengths, header included, for the three other known types; any other type code
    // yields nullopt without a log.
    switch (type) {
        case 0:
            layout = 132;
            mismatch = "RobotStatusPacket decoded length does not match data length";
            break;
        case 3:
            layout = 184;
            mismatch = "ThresholdTableResponsePacket decoded length does not match data length";
            break;
        case 4:
            layout = 84;
            mismatch = "CommandPositionResponsePacket decoded length does not match data length";
            break;
        default: return std::nullopt;
    }
    // Data that is too short is refused silently; data that is too long is accepted and warned
    // about below.
    if (data.size() < layout) return std::nullopt;
    // Reading starts at offset 8; the header's version word is not used for these types.
    BeReader r(data, 8);
    RxPackets out;
    if (type == 0) {
        RobotStatusPacket s;
        s.seq = r.u32();
        s.status = r.u8();
        s.read_io_type = r.u8();
        s.read_io_index = r.u16();
        s.read_io_mask = r.u16();
        s.read_io_value = r.u16();
        s.time_stamp = r.u32();
        s.pose = read_pose(r);
        r.f32s(s.joints);
        r.f32s(s.motor_current);
        out = s;
    } else if (type == 3) {
        ThresholdTableResponsePacket t;
        t.axis_number = r.u32();
        t.limit_type = r.u32();
        t.vmax = r.u32();
        t.inter_check_time = r.u32();
        r.f32s(t.no_payload);
        r.f32s(t.max_payload);
        out = t;
    } else {
        CommandPositionResponsePacket c;
        c.timestamp = r.u32();
        c.position = read_pose(r);
        r.f32s(c.joints);
        out = c;
    }
    // Trailing bytes are ignored once the fields are read. The logged lengths exclude the header;
    // for example, a 140-byte status gives decoded_len 124 and data_len 132.
    if (data.size() > layout)
        KV_LOG(log::Level::Warn, kProto, mismatch, {"decoded_len", static_cast<uint64_t>(layout - 8)},
               {"data_len", static_cast<uint64_t>(data.size() - 8)});
    return out;
}

namespace {

// Formats a pose field by field with text::list_item, for the log text below.
std::string pose_log(const PoseData& p) {
    using text::list_item;
    return "PoseData { x: " + list_item(p.x) + ", y: " + list_item(p.y) + ", z: " + list_item(p.z) +
           ", w: " + list_item(p.w) + ", p: " + list_item(p.p) + ", r: " + list_item(p.r) +
           ", e1: " + list_item(p.e1) + ", e2: " + list_item(p.e2) + ", e3: " + list_item(p.e3) + " }";
}

// One overload per RxPackets alternative; std::visit does not compile if one is missing.
struct LogVisitor {
    std::string operator()(const RobotStatusPacket& s) const {
        return "RobotStatus(RobotStatusPacket { seq: " + std::to_string(s.seq) +
               ", status: " + std::to_string(s.status) + ", read_io_type: " + std::to_string(s.read_io_type) +
               ", read_io_index: " + std::to_string(s.read_io_index) +
               ", read_io_mask: " + std::to_string(s.read_io_mask) +
               ", read_io_value: " + std::to_string(s.read_io_value) +
               ", time_stamp: " + std::to_string(s.time_stamp) + ", pose: " + pose_log(s.pose) +
               ", joints: " + text::list(s.joints) + ", motor_current: " + text::list(s.motor_current) + " })";
    }
    std::string operator()(const CommandPositionResponsePacket& c) const {
        return "CommandPositionResponse(CommandPositionResponsePacket { timestamp: " + std::to_string(c.timestamp) +
               ", position: " + pose_log(c.position) + ", joints: " + text::list(c.joints) + " })";
    }
    std::string operator()(const ThresholdTableResponsePacket& t) const {
        return "ThresholdTableResponse(ThresholdTableResponsePacket { axis_number: " +
               std::to_string(t.axis_number) + ", limit_type: " + std::to_string(t.limit_type) +
               ", vmax: " + std::to_string(t.vmax) + ", inter_check_time: " + std::to_string(t.inter_check_time) +
               ", no_payload: " + text::list(t.no_payload) + ", max_payload: " + text::list(t.max_payload) + " })";
    }
    std::string operator()(const VersionNumberResponsePacket& v) const {
        return "VersionNumberResponse(VersionNumberResponsePacket { version: " + std::to_string(v.version) + " })";
    }
};

}  // namespace

// Text for log messages, produced by the overload that matches the packet's alternative.
std::string log_text(const RxPackets& packet) { return std::visit(LogVisitor{}, packet); }

}  // namespace kelvane::stmo
