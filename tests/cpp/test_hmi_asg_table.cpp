// Tests of ASG block placement: addresses after the highest block, reuse by variable text, zero-size
// blocks, blocks reserved after an unanswered assignment and taken back by their variable, the register-space
// and reply-size limits, and the assignment command text.
#include <gtest/gtest.h>

#include "hmi/proto/asg/asg_table.hpp"

namespace kelvane::hmi::asg {
namespace {

AsgEntry placed(AsgTable& table, const AsgArgs& args, uint64_t count) {
    auto entry = table.place(plan_entry(args).entry, count);
    EXPECT_TRUE(entry);
    return *table.insert(*entry);
}

TEST(HmiAsgTable, PlacesBlocksAfterTheHighest) {
    AsgTable table;
    EXPECT_EQ(table.next_address(), 1u);
    const AsgEntry r1 = placed(table, NumRegArgs{1, {}}, 1);
    EXPECT_EQ(r1.address, 1);
    EXPECT_EQ(r1.size, 2);
    EXPECT_EQ(setasg_command(r1), "SETASG 1 2 R[1] 0");
    const AsgEntry sr = placed(table, StringRegArgs{1, {}}, 1);
    EXPECT_EQ(sr.address, 3);
    EXPECT_EQ(setasg_command(sr), "SETASG 3 40 SR[1] 1");
    const AsgEntry arr = placed(table, PosRegArgs{2, 3, {}}, 3);
    EXPECT_EQ(setasg_command(arr), "SETASG 43 150 PR[G2:3] 0");
    // A zero-element block takes no registers.
    const AsgEntry empty = placed(table, NumRegArgs{9, {}}, 0);
    EXPECT_EQ(empty.address, 193);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(table.next_address(), 193u);

    ASSERT_NE(table.find("R[1]"), nullptr);
    EXPECT_EQ(table.find("R[1]")->address, 1);
    EXPECT_EQ(table.find("R[1]@0.2"), nullptr);
    EXPECT_EQ(table.find("r[1]"), nullptr);
    EXPECT_EQ(table.size(), 4u);
}

TEST(HmiAsgTable, ReservedBlocksAreSkippedButNotListed) {
    AsgTable table;
    const AsgEntry r1 = placed(table, NumRegArgs{1, {}}, 1);
    auto late = table.place(plan_entry(StringRegArgs{1, {}}).entry, 1);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->address, 3);
    table.reserve(*late);
    EXPECT_EQ(table.next_address(), 43u);
    EXPECT_EQ(table.find("SR[1]"), nullptr);
    ASSERT_EQ(table.entries().size(), 1u);
    EXPECT_EQ(*table.entries()[0], r1);
    // A reserved block below the highest entry changes nothing.
    const AsgEntry r2 = placed(table, NumRegArgs{2, {}}, 1);
    EXPECT_EQ(r2.address, 43);
    table.reserve(r1);
    EXPECT_EQ(table.next_address(), 45u);
    EXPECT_EQ(table.entries().size(), 2u);
    EXPECT_EQ(table.reserved("R[1]"), nullptr);  // recorded, not reserved
    // The variable whose assignment went unconfirmed takes its own block back, once and for good.
    ASSERT_NE(table.reserved("SR[1]"), nullptr);
    EXPECT_EQ(*table.reserved("SR[1]"), *late);
    table.insert(*table.reserved("SR[1]"));
    EXPECT_EQ(table.reserved("SR[1]"), nullptr);
    EXPECT_EQ(table.find("SR[1]")->address, 3);
    EXPECT_EQ(table.next_address(), 45u);
}

TEST(HmiAsgTable, RefusesBlocksBeyondTheRegisterSpaceOrOneReply) {
    AsgTable table;
    const AsgEntry alarm = plan_entry(AlarmArgs{AlarmSource::Active, 1, {}}).entry;  // 100 words
    struct Row {
        uint64_t count;
        std::string_view refused;  // empty: fits
    };
    const Row rows[] = {{327, ""},
                        {328, kBlockBeyondReply},
                        {656, kBlockTooLarge},
                        {UINT64_MAX, kBlockTooLarge},
                        {uint64_t{1} << 32, kBlockTooLarge}};
    for (const auto& row : rows) {
        const auto entry = table.place(alarm, row.count);
        EXPECT_EQ(entry.has_value(), row.refused.empty()) << row.count;
        if (!entry) {
            EXPECT_EQ(entry.error(), HmiError::other(std::string(row.refused)));
        }
    }

    // A block may end exactly at register 65535; after that nothing more fits.
    for (uint16_t index : {1, 2}) {
        auto half = table.place(plan_entry(NumRegArgs{index, SliceRange{0, 32767}}).entry, 1);
        ASSERT_TRUE(half);
        EXPECT_EQ(half->size, 32767);
        table.insert(*half);
    }
    auto last = table.place(plan_entry(NumRegArgs{3, SliceRange{0, 1}}).entry, 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->address, 65535);
    table.insert(*last);
    EXPECT_EQ(table.next_address(), 65536u);
    EXPECT_FALSE(table.place(plan_entry(NumRegArgs{2, {}}).entry, 1));
    EXPECT_FALSE(table.place(plan_entry(NumRegArgs{2, {}}).entry, 0));
}

}  // namespace
}  // namespace kelvane::hmi::asg
