// Decoding, encoding and text of the program status record.
#include "hmi/proto/asg/prog_status.hpp"

#include "hmi/proto/asg/record_io.hpp"

namespace kelvane::hmi::asg {

// A value outside the three enumerators, as a cast can produce, prints as "?".
std::string_view member_name(ProgramState v) {
    switch (v) {
        case ProgramState::Aborted: return "Aborted";
        case ProgramState::Paused: return "Paused";
        case ProgramState::Running: return "Running";
    }
    return "?";
}

// Layout: a 16-byte name, a 16-bit line number, a 16-bit state code and a 16-byte parent name, 36
// bytes in all; each name goes through short_text, which reads it as a string slice.
Decoded<ProgramStatus> unpack_program(ByteView bytes) {
    ProgramStatus s;
    RecordReader in(bytes);
    uint16_t code = 0;
    if (!(in.short_text(kProgramNameLen, s.name) && in.i16(s.line_number) && in.u16(code)))
        return std::unexpected(HmiError::malformed_response());
    // A state code outside the enumeration ends the decode without a log event of its own.
    if (code > 2) return std::unexpected(HmiError::malformed_response());
    // The cast happens only after the code is checked to be 0 to 2.
    s.state = static_cast<ProgramState>(code);
    if (!in.short_text(kProgramNameLen, s.parent_name)) return std::unexpected(HmiError::malformed_response());
    return std::pair{std::move(s), kProgramLen};
}

// Mirrors the decode order; a name such as "MAIN" fills 4 bytes and 12 zeros, and a longer one is
// cut at 16 bytes, so the output is always 36 bytes.
std::vector<uint8_t> encode_program(const ProgramStatus& s) {
    RecordWriter out;
    out.text(s.name, kProgramNameLen);
    out.i16(s.line_number);
    out.u16(static_cast<uint16_t>(s.state));
    out.text(s.parent_name, kProgramNameLen);
    return std::move(out).bytes();
}

std::string program_text(const ProgramStatus& s) {
    return TextForm("ProgramStatus")
        .add("name", std::string_view(s.name))
        .add("line_number", s.line_number)
        .add("state", member_name(s.state))
        .add("parent_name", std::string_view(s.parent_name))
        .done();
}

}  // namespace kelvane::hmi::asg
