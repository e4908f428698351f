// Variable texts and entry constants of the ASG argument records.
#include "hmi/proto/asg/asg_handle.hpp"

#include <array>

namespace kelvane::hmi::asg {

// Indexes by the enumerator's underlying value, so the array must list prefixes in declaration
// order: DigitalInput gives "DI" and WireStickOutput, value 11, gives "WSO"; only declared
// enumerators are valid input.
std::string_view signal_prefix(BoolIoSignal s) {
    static constexpr std::array<std::string_view, 12> kPrefixes = {"DI", "DO", "RI", "RO", "UI",  "UO",
                                                                   "SI", "SO", "WI", "WO", "WSI", "WSO"};
    return kPrefixes[static_cast<size_t>(s)];
}
// Same scheme for the four integer signals: GroupInput gives "GI", AnalogOutput gives "AO".
std::string_view signal_prefix(IntIoSignal s) {
    static constexpr std::array<std::string_view, 4> kPrefixes = {"GI", "GO", "AI", "AO"};
    return kPrefixes[static_cast<size_t>(s)];
}
std::string_view source_prefix(AlarmSource s) {
    static constexpr std::array<std::string_view, 6> kPrefixes = {"", "E", "P", "M", "A", "S"};
    return kPrefixes[static_cast<size_t>(s)];
}
// Default adds nothing before the task number; MacroOrKarel with task 2 gives "PRG[MK2]".
std::string_view kind_prefix(ProgramStatusKind k) {
    static constexpr std::array<std::string_view, 4> kPrefixes = {"", "M", "K", "MK"};
    return kPrefixes[static_cast<size_t>(k)];
}

// The multiplier goes through record_float_text, so 0.0f prints as "0" and 1.0f as "1", the same
// text setasg_command uses.
std::string entry_text(const AsgEntry& e) {
    return "AsgEntry { address: " + std::to_string(e.address) + ", size: " + std::to_string(e.size) +
           ", var_name: " + e.var_name + ", var_slice_range: (" + std::to_string(e.var_slice_range.first) + ", " +
           std::to_string(e.var_slice_range.second) + "), multiply: " + record_float_text(e.multiply) +
           ", tag: " + std::string(tag_name(e.tag)) + " }";
}

namespace {

// A slice {3, 5} becomes "@3.5"; no slice adds nothing.
std::string range_suffix(const std::optional<SliceRange>& range) {
    if (!range) return {};
    return "@" + std::to_string(range->first) + "." + std::to_string(range->second);
}

// Group 2 gives "G2:", placed inside the bracket as in "PR[G2:5]"; std::to_string takes the
// uint8_t as an integer, so it prints as a number, not a character.
std::string group_prefix(const std::optional<uint8_t>& group) {
    return group ? "G" + std::to_string(*group) + ":" : std::string();
}

// A simulated signal carries an "S" before its index: DO index 12 simulated becomes "DO[S12]".
std::string io_index(uint16_t index, bool simulation) {
    return (simulation ? "S" : "") + std::to_string(index);
}

// Builds an entry left at address 0. With a slice, that slice becomes the range and its second
// member the size, e.g. R[1]@3.5 gets (3, 5) and size 5; without one, the slice is (0, words) and
// the size is one element's words, e.g. R[1] gets (0, 2) and size 2.
EntryPlan make(std::string text, const std::optional<SliceRange>& range, uint16_t words, float multiply, AsgTag tag,
               bool writable) {
    EntryPlan plan;
    plan.entry.var_name = std::move(text);
    plan.entry.var_slice_range = range ? *range : SliceRange{0, words};
    plan.entry.size = plan.entry.var_slice_range.second;
    plan.entry.multiply = multiply;
    plan.entry.tag = tag;
    plan.writable = writable;
    return plan;
}

// One overload per AsgArgs alternative, as std::visit needs; each fixes the words per element, the
// multiplier, the tag and whether writes are allowed.
struct Planner {
    EntryPlan operator()(const NumRegArgs& a) const {
        return make("R[" + std::to_string(a.index) + "]" + range_suffix(a.range), a.range, 2, 0.0f, AsgTag::Real,
                    true);
    }
    // 40 words of 2 bytes hold the 80-byte string field.
    EntryPlan operator()(const StringRegArgs& a) const {
        return make("SR[" + std::to_string(a.index) + "]" + range_suffix(a.range), a.range, 40, 1.0f,
                    AsgTag::String, true);
    }
    // 50 words hold the 100-byte position record.
    EntryPlan operator()(const PosRegArgs& a) const {
        return make("PR[" + group_prefix(a.group) + std::to_string(a.index) + "]" + range_suffix(a.range), a.range,
                    50, 0.0f, AsgTag::Position, true);
    }
    // Current positions are read-only; the int8_t frame prints as a signed number, so frame -1
    // gives "POS[-1]".
    EntryPlan operator()(const CurPosArgs& a) const {
        return make("POS[" + group_prefix(a.group) + std::to_string(a.frame) + "]" + range_suffix(a.range), a.range,
                    50, 0.0f, AsgTag::Position, false);
    }
    // I/O entries never take a slice suffix: the slice is always (0, 2), one element.
    EntryPlan operator()(const BoolIoArgs& a) const {
        return make(std::string(signal_prefix(a.signal)) + "[" + io_index(a.index, a.simulation) + "]",
                    std::nullopt, 2, 1.0f, AsgTag::Bool, true);
    }
    EntryPlan operator()(const IntIoArgs& a) const {
        return make(std::string(signal_prefix(a.signal)) + "[" + io_index(a.index, a.simulation) + "]",
                    std::nullopt, 2, 1.0f, AsgTag::Short, true);
    }
    EntryPlan operator()(const AlarmArgs& a) const {
        return make("ALM[" + std::string(source_prefix(a.source)) + std::to_string(a.line) + "]" +
                        range_suffix(a.range),
                    a.range, 100, 1.0f, AsgTag::Alarm, false);
    }
    // 18 words hold the 36-byte program status record, which is read-only.
    EntryPlan operator()(const ProgramStatusArgs& a) const {
        return make("PRG[" + std::string(kind_prefix(a.kind)) + std::to_string(a.task) + "]" + range_suffix(a.range),
                    a.range, 18, 1.0f, AsgTag::Program, false);
    }
    EntryPlan operator()(const SysVarArgs& a) const {
        struct Row {
            uint16_t words;
            float multiply;
            AsgTag tag;
        };
        // Rows follow SysVarType's declaration order, since the lookup indexes by the type's
        // underlying value: Real picks 2 words, multiplier 0 and the Real tag.
        static constexpr std::array<Row, 5> kRows = {{{2, 0.0f, AsgTag::Integer},
                                                      {2, 0.0f, AsgTag::Real},
                                                      {2, 1.0f, AsgTag::Bool},
                                                      {40, 1.0f, AsgTag::String},
                                                      {50, 0.0f, AsgTag::Position}}};
        const Row& row = kRows[static_cast<size_t>(a.type)];
        return make(a.name + range_suffix(a.range), a.range, row.words, row.multiply, row.tag, true);
    }
};

}  // namespace

// Dispatches on the record's active alternative to the matching Planner overload.
EntryPlan plan_entry(const AsgArgs& args) { return std::visit(Planner{}, args); }

}  // namespace kelvane::hmi::asg
