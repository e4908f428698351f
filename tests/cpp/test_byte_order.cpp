// The big-endian cursors: exact byte order, and reads or writes past the end failing for good.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "common/byte_order.hpp"

namespace {

using kelvane::BeReader;
using kelvane::BeWriter;

TEST(BeCursors, WriteThenReadEveryWidthInNetworkOrder) {
    std::array<uint8_t, 27> buf{};
    BeWriter w(buf);
    w.u8(0x01);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.u64(0x08090A0B0C0D0E0FULL);
    w.f32(1.0f);
    w.f64(-2.0);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.pos(), buf.size());
    const std::array<uint8_t, 15> ints = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_TRUE(std::equal(ints.begin(), ints.end(), buf.begin()));
    EXPECT_EQ(buf[15], 0x3F);  // 1.0f = 0x3F800000
    EXPECT_EQ(buf[16], 0x80);
    EXPECT_EQ(buf[19], 0xC0);  // -2.0 = 0xC000000000000000

    BeReader r(buf);
    EXPECT_EQ(r.u8(), 0x01);
    EXPECT_EQ(r.u16(), 0x0203);
    EXPECT_EQ(r.u32(), 0x04050607u);
    EXPECT_EQ(r.u64(), 0x08090A0B0C0D0E0FULL);
    EXPECT_EQ(r.f32(), 1.0f);
    EXPECT_EQ(r.f64(), -2.0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.pos(), buf.size());
}

TEST(BeCursors, ShortInputFailsAndStaysFailed) {
    const std::array<uint8_t, 3> bytes = {0xAA, 0xBB, 0xCC};
    BeReader r(bytes);
    EXPECT_EQ(r.u16(), 0xAABB);
    EXPECT_EQ(r.u16(), 0);  // one byte left: refused, nothing consumed
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0);  // a later read that would fit is refused too
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.pos(), 2u);

    BeReader past(bytes, 4);
    EXPECT_FALSE(past.ok());
    EXPECT_EQ(past.u8(), 0);
}

TEST(BeCursors, WritePastTheEndWritesNothing) {
    std::array<uint8_t, 3> buf = {9, 9, 9};
    BeWriter w(buf);
    w.u16(0x0102);
    w.u16(0x0304);
    EXPECT_FALSE(w.ok());
    w.u8(0x05);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.pos(), 2u);
    EXPECT_EQ(buf[2], 9);
}

}  // namespace
