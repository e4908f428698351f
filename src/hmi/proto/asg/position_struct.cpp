// Decoding, encoding and text of the position record.
#include "hmi/proto/asg/position_struct.hpp"


#include "hmi/proto/asg/record_io.hpp"

namespace kelvane::hmi::asg {

// Only the enumerator coded 1 gets its own name; any other value, including a code outside the
// enumeration, prints the name of the code-0 enumerator.
std::string_view member_name(FlipState v) { return v == FlipState::Flipped ? "Flipped" : "Unflipped"; }
std::string_view member_name(LeftRight v) { return v == LeftRight::Left ? "Left" : "Right"; }
std::string_view member_name(UpDown v) { return v == UpDown::Up ? "Up" : "Down"; }
std::string_view member_name(FrontBack v) { return v == FrontBack::Front ? "Front" : "Back"; }

namespace {

// A configuration code: 0 or 1, anything else fails without a log event of its own.
template <class E>
bool read_config(RecordReader& in, E& out) {
    // The code is read as a 16-bit word; a short input fails inside the scalar decoder, which logs
    // it.
    uint16_t code = 0;
    if (!in.u16(code)) return false;
    if (code > 1) return false;
    out = static_cast<E>(code);
    return true;
}

}  // namespace

// Reads in record order: 9 floats, 4 configuration codes, 3 turn counts, a pad and a validity byte
// (52 bytes), then 9 joint floats with pad and validity (38), then two frame numbers and three
// reserved words (10), 100 in all. The && chain stops at the first failed read and the partly
// filled record is dropped.
Decoded<PositionData> unpack_position(ByteView bytes) {
    PositionData pos;
    RecordReader in(bytes);
    auto& c = pos.cartesian;
    const bool ok = in.f32(c.x) && in.f32(c.y) && in.f32(c.z) && in.f32(c.w) && in.f32(c.p) && in.f32(c.r) &&
                    in.f32(c.e1) && in.f32(c.e2) && in.f32(c.e3) && read_config(in, c.flip) &&
                    read_config(in, c.lr) && read_config(in, c.ud) && read_config(in, c.fb) && in.i16(c.turn4) &&
                    in.i16(c.turn5) && in.i16(c.turn6) && in.skip(1) && in.flag(c.is_valid) && [&] {
                        // joints() yields j1 to j9 in order, so the floats land in record order.
                        for (float* j : pos.joint.joints())
                            if (!in.f32(*j)) return false;
                        return true;
                    }() && in.skip(1) && in.flag(pos.joint.is_valid) && in.i16(pos.frame.uf) &&
                    in.i16(pos.frame.ut) && in.u16(pos.frame.reserved[0]) && in.u16(pos.frame.reserved[1]) &&
                    in.u16(pos.frame.reserved[2]);
    if (!ok) return std::unexpected(HmiError::malformed_response());
    // The reads consume exactly 100 bytes, so kPositionLen is the consumed length; any bytes after
    // them are left to the caller.
    return std::pair{pos, kPositionLen};
}

// Writes fields in the order unpack_position reads them, so the two must change together; each
// configuration enumeration is written as its 16-bit code.
std::vector<uint8_t> encode_position(const PositionData& pos) {
    RecordWriter out;
    const auto& c = pos.cartesian;
    for (float v : {c.x, c.y, c.z, c.w, c.p, c.r, c.e1, c.e2, c.e3}) out.f32(v);
    out.u16(static_cast<uint16_t>(c.flip));
    out.u16(static_cast<uint16_t>(c.lr));
    out.u16(static_cast<uint16_t>(c.ud));
    out.u16(static_cast<uint16_t>(c.fb));
    out.i16(c.turn4);
    out.i16(c.turn5);
    out.i16(c.turn6);
    // The pad byte before each validity flag is always 0; the decoder skips it whatever its value.
    out.u8(0);
    out.u8(c.is_valid ? 1 : 0);
    for (float v : pos.joint.values()) out.f32(v);
    out.u8(0);
    out.u8(pos.joint.is_valid ? 1 : 0);
    out.i16(pos.frame.uf);
    out.i16(pos.frame.ut);
    // Reserved words are written as held, so a decoded record re-encodes them unchanged.
    for (uint16_t v : pos.frame.reserved) out.u16(v);
    return std::move(out).bytes();
}

std::string cartesian_text(const CartesianData& c) {
    return TextForm("CartesianData")
        .add("x", c.x).add("y", c.y).add("z", c.z).add("w", c.w).add("p", c.p).add("r", c.r)
        .add("e1", c.e1).add("e2", c.e2).add("e3", c.e3)
        .add("flip", member_name(c.flip)).add("lr", member_name(c.lr)).add("ud", member_name(c.ud))
        .add("fb", member_name(c.fb))
        .add("turn4", c.turn4).add("turn5", c.turn5).add("turn6", c.turn6)
        .add("is_valid", c.is_valid)
        .done();
}

std::string joint_text(const JointData& j) {
    TextForm form("JointData");
    const auto values = j.values();
    // Member names come from the index plus one, giving j1 to j9.
    for (size_t i = 0; i < values.size(); ++i) form.add("j" + std::to_string(i + 1), values[i]);
    return form.add("is_valid", j.is_valid).done();
}

std::string frame_text(const FrameData& f) {
    // The three reserved words are joined into one bracketed value such as "[0, 0, 0]" and added
    // as a single member.
    const std::string reserved = "[" + std::to_string(f.reserved[0]) + ", " + std::to_string(f.reserved[1]) +
                                 ", " + std::to_string(f.reserved[2]) + "]";
    return TextForm("FrameData").add("uf", f.uf).add("ut", f.ut).add("reserved", reserved).done();
}

// Each part's own text form is nested as the value of its member.
std::string position_text(const PositionData& pos) {
    return TextForm("PositionData")
        .add("cartesian", cartesian_text(pos.cartesian))
        .add("joint", joint_text(pos.joint))
        .add("frame", frame_text(pos.frame))
        .done();
}

}  // namespace kelvane::hmi::asg
