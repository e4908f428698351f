// Tests of ASG entry building: variable texts, slices, sizes, multipliers, tags, writability and the text form.
#include <gtest/gtest.h>

#include <string>

#include "hmi/proto/asg/asg_handle.hpp"

namespace kelvane::hmi::asg {
namespace {

// Each row gives the arguments for one kind of variable and the entry that plan_entry should build
// from them: its variable text, slice, multiplier, tag and whether it can be written.
TEST(HmiAsgEntries, RecordsBuildTheirEntries) {
    struct Row {
        AsgArgs args;
        std::string text;
        SliceRange slice;
        float multiply;
        AsgTag tag;
        bool writable;
    };
    // Without a slice, registers, system variables and I/O take (0, 2), texts (0, 40), positions
    // (0, 50), alarms (0, 100) and program status (0, 18). A given slice is kept and added to the
    // text as @start.end, even when it equals the default, as R[1]@0.2 shows. Group 0 still prints
    // as G0, while an empty group prints nothing.
    const Row rows[] = {
        {NumRegArgs{1, {}}, "R[1]", {0, 2}, 0.0f, AsgTag::Real, true},
        {NumRegArgs{5, SliceRange{1, 2}}, "R[5]@1.2", {1, 2}, 0.0f, AsgTag::Real, true},
        {NumRegArgs{1, SliceRange{0, 2}}, "R[1]@0.2", {0, 2}, 0.0f, AsgTag::Real, true},
        {StringRegArgs{4, SliceRange{3, 10}}, "SR[4]@3.10", {3, 10}, 1.0f, AsgTag::String, true},
        {StringRegArgs{65535, {}}, "SR[65535]", {0, 40}, 1.0f, AsgTag::String, true},
        {PosRegArgs{2, 10, {}}, "PR[G2:10]", {0, 50}, 0.0f, AsgTag::Position, true},
        {PosRegArgs{0, 1, {}}, "PR[G0:1]", {0, 50}, 0.0f, AsgTag::Position, true},
        {PosRegArgs{{}, 3, {}}, "PR[3]", {0, 50}, 0.0f, AsgTag::Position, true},
        {CurPosArgs{{}, 0, {}}, "POS[0]", {0, 50}, 0.0f, AsgTag::Position, false},
        {CurPosArgs{{}, -1, {}}, "POS[-1]", {0, 50}, 0.0f, AsgTag::Position, false},
        {CurPosArgs{1, 3, {}}, "POS[G1:3]", {0, 50}, 0.0f, AsgTag::Position, false},
        {BoolIoArgs{BoolIoSignal::DigitalOutput, 7, false}, "DO[7]", {0, 2}, 1.0f, AsgTag::Bool, true},
        {BoolIoArgs{BoolIoSignal::DigitalOutput, 7, true}, "DO[S7]", {0, 2}, 1.0f, AsgTag::Bool, true},
        {BoolIoArgs{BoolIoSignal::WireStickOutput, 1, false}, "WSO[1]", {0, 2}, 1.0f, AsgTag::Bool, true},
        {IntIoArgs{IntIoSignal::GroupInput, 2, false}, "GI[2]", {0, 2}, 1.0f, AsgTag::Short, true},
        {IntIoArgs{IntIoSignal::AnalogOutput, 3, true}, "AO[S3]", {0, 2}, 1.0f, AsgTag::Short, true},
        {AlarmArgs{AlarmSource::History, 1, {}}, "ALM[E1]", {0, 100}, 1.0f, AsgTag::Alarm, false},
        {AlarmArgs{AlarmSource::Active, 2, {}}, "ALM[2]", {0, 100}, 1.0f, AsgTag::Alarm, false},
        {ProgramStatusArgs{ProgramStatusKind::MacroOrKarel, 1, {}}, "PRG[MK1]", {0, 18}, 1.0f, AsgTag::Program,
         false},
        {ProgramStatusArgs{ProgramStatusKind::Default, 2, SliceRange{2, 16}}, "PRG[2]@2.16", {2, 16}, 1.0f,
         AsgTag::Program, false},
        {SysVarArgs{SysVarType::Integer, "$MCR.$GENOVERRIDE", {}}, "$MCR.$GENOVERRIDE", {0, 2}, 0.0f,
         AsgTag::Integer, true},
        {SysVarArgs{SysVarType::Real, "$X", {}}, "$X", {0, 2}, 0.0f, AsgTag::Real, true},
        {SysVarArgs{SysVarType::Bool, "$B", {}}, "$B", {0, 2}, 1.0f, AsgTag::Bool, true},
        {SysVarArgs{SysVarType::String, "$S", SliceRange{2, 8}}, "$S@2.8", {2, 8}, 1.0f, AsgTag::String, true},
        {SysVarArgs{SysVarType::Position, "$P", {}}, "$P", {0, 50}, 0.0f, AsgTag::Position, true},
    };
    // The multiplier is 0 for reals, positions and integer system variables and 1 for the other
    // kinds. Current positions, alarms and program status come out read-only.
    for (const auto& row : rows) {
        const EntryPlan plan = plan_entry(row.args);
        EXPECT_EQ(plan.entry.var_name, row.text);
        EXPECT_EQ(plan.entry.var_slice_range, row.slice) << row.text;
        // Size is the slice's second value, not its length: the slice {3, 10} gives size 10, not
        // 7.
        EXPECT_EQ(plan.entry.size, row.slice.second) << row.text;
        EXPECT_EQ(plan.entry.multiply, row.multiply) << row.text;
        EXPECT_EQ(plan.entry.tag, row.tag) << row.text;
        // Planning gives every entry address 0; the entry gets its real address only when a table
        // places it.
        EXPECT_EQ(plan.entry.address, 0) << row.text;
        EXPECT_EQ(plan.writable, row.writable) << row.text;
    }
}

TEST(HmiAsgEntries, Prefixes) {
    // Prefixes follow the enum order, because the cast from index i must give the i-th text;
    // reordering an enum breaks these rows.
    const std::string_view bools[] = {"DI", "DO", "RI", "RO", "UI", "UO", "SI", "SO", "WI", "WO", "WSI", "WSO"};
    for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(signal_prefix(static_cast<BoolIoSignal>(i)), bools[i]);
    const std::string_view ints[] = {"GI", "GO", "AI", "AO"};
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(signal_prefix(static_cast<IntIoSignal>(i)), ints[i]);
    // The first alarm source and the first program kind have an empty prefix, which is why ALM[2]
    // and PRG[2] carry no letters before their number.
    const std::string_view sources[] = {"", "E", "P", "M", "A", "S"};
    for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(source_prefix(static_cast<AlarmSource>(i)), sources[i]);
    const std::string_view kinds[] = {"", "M", "K", "MK"};
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(kind_prefix(static_cast<ProgramStatusKind>(i)), kinds[i]);
}

TEST(HmiAsgEntries, TextForm) {
    // Fields print in a fixed order, with multiply printed without a decimal point and the tag
    // printed by name.
    EXPECT_EQ(entry_text(plan_entry(NumRegArgs{1, {}}).entry),
              "AsgEntry { address: 0, size: 2, var_name: R[1], var_slice_range: (0, 2), multiply: 0, tag: Real }");
    // Address and size are set by hand to show that entry_text prints the stored fields, not
    // values worked out from the slice.
    AsgEntry e = plan_entry(StringRegArgs{4, SliceRange{3, 10}}).entry;
    e.address = 17;
    e.size = 30;
    EXPECT_EQ(entry_text(e), "AsgEntry { address: 17, size: 30, var_name: SR[4]@3.10, var_slice_range: (3, 10), "
                             "multiply: 1, tag: String }");
}

}  // namespace
}  // namespace kelvane::hmi::asg
