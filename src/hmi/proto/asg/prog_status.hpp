// The 36-byte program status record of ASG variables and its state code: codec and text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hmi/proto/asg/value.hpp"

namespace kelvane::hmi::asg {

enum class ProgramState : uint16_t { Aborted = 0, Paused = 1, Running = 2 };

std::string_view member_name(ProgramState v);

struct ProgramStatus {
    std::string name;
    int16_t line_number = 0;
    ProgramState state = ProgramState::Aborted;
    std::string parent_name;
    friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
};

inline constexpr size_t kProgramLen = 36;
inline constexpr size_t kProgramNameLen = 16;

Decoded<ProgramStatus> unpack_program(ByteView bytes);
// Exactly 36 bytes; names cut by bytes to 16, the rest zero.
std::vector<uint8_t> encode_program(const ProgramStatus& status);

std::string program_text(const ProgramStatus& s);

template <>
struct Wireable<ProgramStatus> {
    static Decoded<ProgramStatus> unpack(ByteView b) { return unpack_program(b); }
    static constexpr size_t kPartialBound = kProgramLen;
};

}  // namespace kelvane::hmi::asg
