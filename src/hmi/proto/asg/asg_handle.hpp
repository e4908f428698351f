// ASG entries, the argument records of the registration calls, their signal, source and kind
// enumerations, and the building of an entry (variable text, slice, multiplier, tag) from a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "hmi/proto/asg/value.hpp"

namespace kelvane::hmi::asg {

enum class BoolIoSignal : uint8_t {
    DigitalInput, DigitalOutput, RobotInput, RobotOutput, UopInput, UopOutput,
    SopInput, SopOutput, WeldInput, WeldOutput, WireStickInput, WireStickOutput,
};
enum class IntIoSignal : uint8_t { GroupInput, GroupOutput, AnalogInput, AnalogOutput };
enum class AlarmSource : uint8_t { Active, History, PasswordLog, Motion, Application, System };
enum class ProgramStatusKind : uint8_t { Default, MacroCaller, KarelCaller, MacroOrKarel };

// Prefixes of variable texts ("DO", "E", "MK", ...; empty for Active and Default).
std::string_view signal_prefix(BoolIoSignal s);
std::string_view signal_prefix(IntIoSignal s);
std::string_view source_prefix(AlarmSource s);
std::string_view kind_prefix(ProgramStatusKind k);

// (start, length) of a variable slice.
using SliceRange = std::pair<uint16_t, uint16_t>;

// One registered variable: a block of registers mirroring a controller variable.
struct AsgEntry {
    uint16_t address = 0;  // first register, from 1; 0 until the block is placed
    uint16_t size = 0;     // registers: words per element times element count
    std::string var_name;
    SliceRange var_slice_range{0, 0};
    float multiply = 0.0f;
    AsgTag tag = AsgTag::Integer;
    friend bool operator==(const AsgEntry&, const AsgEntry&) = default;
};

// "AsgEntry { address: 0, size: 2, var_name: R[1], var_slice_range: (0, 2), multiply: 0, tag: Real }"
std::string entry_text(const AsgEntry& entry);

struct NumRegArgs {
    uint16_t index = 0;
    std::optional<SliceRange> range;
};
struct StringRegArgs {
    uint16_t index = 0;
    std::optional<SliceRange> range;
};
struct PosRegArgs {
    std::optional<uint8_t> group;
    uint16_t index = 0;
    std::optional<SliceRange> range;
};
struct CurPosArgs {
    std::optional<uint8_t> group;
    int8_t frame = 0;
    std::optional<SliceRange> range;
};
struct BoolIoArgs {
    BoolIoSignal signal = BoolIoSignal::DigitalInput;
    uint16_t index = 0;
    bool simulation = false;
};
struct IntIoArgs {
    IntIoSignal signal = IntIoSignal::GroupInput;
    uint16_t index = 0;
    bool simulation = false;
};
struct AlarmArgs {
    AlarmSource source = AlarmSource::Active;
    uint16_t line = 0;
    std::optional<SliceRange> range;
};
struct ProgramStatusArgs {
    ProgramStatusKind kind = ProgramStatusKind::Default;
    uint16_t task = 0;
    std::optional<SliceRange> range;
};
// The element type of a system variable.
enum class SysVarType : uint8_t { Integer, Real, Bool, String, Position };
struct SysVarArgs {
    SysVarType type = SysVarType::Integer;
    std::string name;
    std::optional<SliceRange> range;
};

using AsgArgs = std::variant<NumRegArgs, StringRegArgs, PosRegArgs, CurPosArgs, BoolIoArgs, IntIoArgs, AlarmArgs,
                             ProgramStatusArgs, SysVarArgs>;

// An entry (address 0, one element) and whether writes through it are allowed.
struct EntryPlan {
    AsgEntry entry;
    bool writable = true;
};

EntryPlan plan_entry(const AsgArgs& args);

}  // namespace kelvane::hmi::asg
