// Tests of the data port table, read plans, write payload packing and the argument checks of the port
// routines, which must refuse before a sequence byte is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmi/proto/ports.hpp"
#include "log_capture.hpp"

namespace kelvane::hmi {
namespace {

using P = DataPortVariants;
using enum SegmentSelector;

// Each row's position must equal the port's enum value, and the row count must equal
// kDataPortCount. Input ports are read-only, while output ports and Register are readable and
// writable. Command is write-only. Each input port uses an output segment and each output port an
// input segment.
TEST(HmiPortTable, NamesFlagsAndSegments) {
    struct Row {
        P port;
        std::string_view name;
        bool readable, writable;
        PortKind kind;
        SegmentSelector segment;
    };
    const Row rows[] = {
        {P::DigitalInput, "DigitalInput", true, false, PortKind::Bit, OutputBit},
        {P::DigitalOutput, "DigitalOutput", true, true, PortKind::Bit, InputBit},
        {P::RobotInput, "RobotInput", true, false, PortKind::Bit, OutputBit},
        {P::RobotOutput, "RobotOutput", true, true, PortKind::Bit, InputBit},
        {P::UopInput, "UopInput", true, false, PortKind::Bit, OutputBit},
        {P::UopOutput, "UopOutput", true, true, PortKind::Bit, InputBit},
        {P::SopInput, "SopInput", true, false, PortKind::Bit, OutputBit},
        {P::SopOutput, "SopOutput", true, true, PortKind::Bit, InputBit},
        {P::WeldInput, "WeldInput", true, false, PortKind::Bit, OutputBit},
        {P::WeldOutput, "WeldOutput", true, true, PortKind::Bit, InputBit},
        {P::WireStickInput, "WireStickInput", true, false, PortKind::Bit, OutputBit},
        {P::WireStickOutput, "WireStickOutput", true, true, PortKind::Bit, InputBit},
        {P::GroupInput, "GroupInput", true, false, PortKind::Word, AnalogOutput},
        {P::GroupOutput, "GroupOutput", true, true, PortKind::Word, AnalogInput},
        {P::AnalogInput, "AnalogInput", true, false, PortKind::Word, AnalogOutput},
        {P::AnalogOutput, "AnalogOutput", true, true, PortKind::Word, AnalogInput},
        {P::Register, "Register", true, true, PortKind::Word, Registers},
        {P::Command, "Command", false, true, PortKind::Text, GlobalByte},
    };
    ASSERT_EQ(std::size(rows), kDataPortCount);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(static_cast<std::size_t>(r.port), i);
        EXPECT_EQ(port_name(r.port), r.name);
        EXPECT_EQ(default_data_port(r.port), (DataPortGeneric{r.readable, r.writable, r.port}));
        EXPECT_EQ(port_info(r.port).kind, r.kind);
        EXPECT_EQ(port_info(r.port).segment, r.segment);
    }
}

// An address, or the kind of error when negative.
constexpr int32_t zero = -1;
constexpr int32_t range = -2;

// Turns a port_address result into one comparable number. It gives the address itself, `zero` for
// ZeroIndex, `range` for InvalidIntSize, or -3 for any other error kind.
int32_t address_or_error(std::expected<uint16_t, HmiError> r) {
    if (r) return *r;
    if (r.error().kind() == HmiErrorKind::ZeroIndex) return zero;
    if (r.error().kind() == HmiErrorKind::InvalidIntSize) return range;
    return -3;
}

// The address is the port base plus the index, less one on ports where index 0 is refused. For
// example, UopInput 3 gives 6003 and UopOutput 3 gives 6002. WireStickInput 65535 gives 8400 +
// 65535, which passes 65535 and is refused. AnalogInput 64535 reaches exactly 65535.
TEST(HmiPortTable, AddressOfIndex) {
    struct Case {
        P port;
        uint64_t index;
        int32_t address;
    };
    const Case cases[] = {
        {P::DigitalInput, 0, 0},        {P::DigitalInput, 5, 5},        {P::DigitalOutput, 1, 0},
        {P::DigitalOutput, 0, zero},    {P::RobotInput, 0, 5000},       {P::RobotOutput, 1, 5000},
        {P::RobotOutput, 0, zero},      {P::UopInput, 3, 6003},         {P::UopOutput, 3, 6002},
        {P::SopInput, 1, 7000},         {P::SopInput, 0, zero},         {P::SopOutput, 1, 7000},
        {P::WeldInput, 0, 8000},        {P::WeldOutput, 1, 8000},       {P::WireStickInput, 1, 8401},
        {P::WireStickOutput, 1, 8400},  {P::GroupInput, 3, 3},          {P::GroupOutput, 1, 0},
        {P::AnalogInput, 0, 1000},      {P::AnalogOutput, 1, 1000},     {P::Register, 1, 0},
        {P::Register, 0, zero},         {P::Command, 0, 0},             {P::Command, 65535, 65535},
        {P::Register, 65535, 65534},    {P::DigitalInput, 65535, 65535},
        // Beyond 16 bits, or pushed beyond by the base: refused, never wrapped.
        {P::DigitalInput, 65536, range}, {P::Command, 65536, range},    {P::Register, 1ull << 40, range},
        {P::WireStickInput, 65535, range}, {P::AnalogInput, 64536, range}, {P::AnalogInput, 64535, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(port_name(c.port)) + " " + std::to_string(c.index));
        EXPECT_EQ(address_or_error(port_address(c.port, c.index)), c.address);
    }
}

// Bit reads start at the address rounded down to a multiple of 8. RobotInput 10 to 13 sits at 5010
// to 5013, so the plan reads 8 bits from 5008 and the wanted signals start at offset 2. A lone bit
// asks for a size of 1. DigitalInput 6 to 9 spans two bytes, so 16 bits from 0. Word ports read
// exactly `count` units.
TEST(HmiPortRead, PlansOfEachKind) {
    struct Case {
        P port;
        uint64_t index, count;
        ReadPlan plan;
    };
    const Case cases[] = {
        {P::DigitalInput, 5, 1, {OutputBit, 0, 1, 5, 1}},
        {P::DigitalOutput, 1, 1, {InputBit, 0, 1, 0, 1}},
        {P::RobotInput, 10, 4, {OutputBit, 5008, 8, 2, 4}},
        {P::DigitalInput, 6, 4, {OutputBit, 0, 16, 6, 4}},
        {P::DigitalInput, 8, 8, {OutputBit, 8, 8, 0, 8}},
        {P::SopInput, 1, 1, {OutputBit, 7000, 1, 0, 1}},
        {P::GroupInput, 3, 2, {AnalogOutput, 3, 2, 3, 2}},
        {P::AnalogOutput, 1, 1, {AnalogInput, 1000, 1, 0, 1}},
        {P::Register, 1, 10, {Registers, 0, 10, 0, 10}},
        {P::Register, 5, 32767, {Registers, 4, 32767, 4, 32767}},  // the most one reply can carry
        {P::Register, 32770, 32767, {Registers, 32769, 32767, 32769, 32767}},  // up to the last register
        {P::DigitalInput, 65535, 1, {OutputBit, 65528, 1, 7, 1}},
        {P::DigitalInput, 0, 65528, {OutputBit, 0, 65528, 0, 65528}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(port_name(c.port)) + " " + std::to_string(c.index));
        auto plan = plan_read(c.port, c.index, c.count);
        ASSERT_TRUE(plan) << plan.error().text();
        EXPECT_EQ(plan->segment, c.plan.segment);
        EXPECT_EQ(plan->target_index, c.plan.target_index);
        EXPECT_EQ(plan->target_size, c.plan.target_size);
        EXPECT_EQ(plan->first, c.plan.first);
        EXPECT_EQ(plan->second, c.plan.second);
    }
}

// DigitalInput 1 with 65535 signals spans bytes 0 through 8191, which is 65536 bits and too many
// for the 16-bit size. Register 1 with 32768 words needs 65536 bytes, one more than a message can
// carry.
TEST(HmiPortRead, RefusedPlans) {
    struct Case {
        P port;
        uint64_t index, count;
        HmiErrorKind error;
    };
    const Case cases[] = {
        {P::Command, 0, 1, HmiErrorKind::Other},
        {P::GroupInput, 65536, 1, HmiErrorKind::InvalidIntSize},
        {P::GroupInput, 0, 65536, HmiErrorKind::InvalidIntSize},
        {P::Register, 0, 1, HmiErrorKind::ZeroIndex},
        {P::SopInput, 0, 2, HmiErrorKind::ZeroIndex},
        // The whole-byte span of the signals must fit the 16-bit size field.
        {P::DigitalInput, 1, 65535, HmiErrorKind::InvalidIntSize},
        // Past the last address, or a reply no message can carry.
        {P::WireStickInput, 0, 65535, HmiErrorKind::Other},
        {P::DigitalInput, 65530, 100, HmiErrorKind::Other},
        {P::Register, 5, 65535, HmiErrorKind::Other},
        {P::Register, 1, 32768, HmiErrorKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(port_name(c.port)) + " " + std::to_string(c.index));
        auto plan = plan_read(c.port, c.index, c.count);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().kind(), c.error);
    }
    EXPECT_EQ(plan_read(P::Command, 0, 1).error().text(), "Other Error: Unsupported port for read");
    // Register index 65535 is address 65534, and ten units from there run past 65535.
    EXPECT_EQ(plan_read(P::Register, 65535, 10).error().text(),
              "Other Error: Request runs past the last address 65535: 10 units from address 65534");
    EXPECT_EQ(plan_read(P::Register, 1, 40000).error().text(),
              "Other Error: Reply would exceed the largest message payload of 65535 bytes: 80000 bytes");
    // With a count of 1 only the index is range-checked.
    EXPECT_TRUE(plan_read(P::GroupInput, 65535, 1));
}

// Values start at bit address % 8 of the first byte and fill (address % 8 + n + 7) / 8 bytes.
// Address 2 with true, false, true sets bits 2 and 4, giving 0x14. Address 3 with no values still
// gives one zero byte. Address 0 with no values gives none.
TEST(HmiPortWrite, PackedBits) {
    struct Case {
        uint16_t address;
        std::vector<bool> values;
        Bytes bytes;
    };
    std::vector<bool> fifty(50, true);
    const Case cases[] = {
        {0, {true}, {0x01}},
        {2, {true, false, true}, {0x14}},
        {7, fifty, {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {5000, {false, true}, {0x02}},
        {6, {true, true, true}, {0xC0, 0x01}},
        {3, {}, {0x00}},
        {0, {}, {}},
        {0, std::vector<bool>(48, false), Bytes(6, 0)},
        {0, std::vector<bool>(49, true), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + " " + bits_debug(c.values));
        EXPECT_EQ(pack_bits(c.address, c.values), c.bytes);
    }
}

TEST(HmiPortWrite, PackedWords) {
    const int16_t values[] = {258, -1, 0, -32768, 32767};
    // Words are packed little-endian: 258 = 0x0102 becomes 02 01, -32768 becomes 00 80 and 32767
    // becomes FF 7F.
    EXPECT_EQ(pack_words(values), (Bytes{0x02, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x7F}));
    EXPECT_EQ(pack_words({}), Bytes{});
    EXPECT_EQ(words_debug(values), "[258, -1, 0, -32768, 32767]");
}

// Argument errors come before the sequence byte is taken; only a send failure uses one.
TEST(HmiPortRoutines, RefusalsBeforeSendingKeepTheSequence) {
    // The driver is never connected, so any request that passes the argument checks fails with
    // NotConnected.
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    const std::vector<bool> bit{true};
    const int16_t word[] = {1};
    const std::string text[] = {"X"};
    // 65536 elements are one more than a 16-bit count can hold.
    const std::vector<bool> too_many_bits(65536, false);
    const std::vector<int16_t> too_many_words(65536, 0);

    // A success maps to Timeout, a kind no case expects, so an accepted call fails its row.
    const auto kind = [](const auto& result) { return result ? HmiErrorKind::Timeout : result.error().kind(); };
    struct Case {
        const char* what;
        HmiErrorKind got, expected;
    };
    // WeldInput 60000 fails because 8000 + 60000 overflows the 16-bit address.
    const Case cases[] = {
        {"bit zero index", kind(write_bits_unsafe(driver, P::DigitalOutput, 0, bit)), HmiErrorKind::ZeroIndex},
        {"bit wide index", kind(write_bits_unsafe(driver, P::DigitalInput, 65536, bit)),
         HmiErrorKind::InvalidIntSize},
        {"bit past base", kind(write_bits_unsafe(driver, P::WeldInput, 60000, bit)), HmiErrorKind::InvalidIntSize},
        {"bit to word port", kind(write_bits_unsafe(driver, P::Register, 1, bit)), HmiErrorKind::Other},
        {"too many bits", kind(write_bits_unsafe(driver, P::DigitalInput, 0, too_many_bits)),
         HmiErrorKind::InvalidIntSize},
        {"word to bit port", kind(write_words_unsafe(driver, P::SopInput, 1, word)), HmiErrorKind::Other},
        {"word zero index", kind(write_words_unsafe(driver, P::GroupOutput, 0, word)), HmiErrorKind::ZeroIndex},
        {"too many words", kind(write_words_unsafe(driver, P::Register, 1, too_many_words)),
         HmiErrorKind::InvalidIntSize},
        {"text wide index", kind(write_texts_unsafe(driver, 65536, text)), HmiErrorKind::InvalidIntSize},
        {"register zero index", kind(read_register_array(driver, 0, 2)), HmiErrorKind::ZeroIndex},
        {"register wide count", kind(read_register_array(driver, 1, 65536)), HmiErrorKind::InvalidIntSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.expected);
    }
    EXPECT_EQ(write_bits_unsafe(driver, P::Register, 1, bit).error().text(),
              "Other Error: Unsupported port for write");
    // After the eleven refusals and the text check, the sequence has not moved.
    EXPECT_EQ(driver.sequence(), 0);

    // Past the checks the byte is taken, and the send finds no connection.
    EXPECT_EQ(kind(write_bits_unsafe(driver, P::DigitalInput, 0, bit)), HmiErrorKind::NotConnected);
    EXPECT_EQ(kind(read_register_array(driver, 1, 0)), HmiErrorKind::NotConnected);
    EXPECT_EQ(kind(write_texts_unsafe(driver, 65535, text)), HmiErrorKind::NotConnected);
    EXPECT_EQ(driver.sequence(), 3);
}

// The writer's own event names the port, the caller's index (not the address) and the values; a refused
// write logs nothing.
TEST(HmiPortRoutines, WritingToPortTraceEvent) {
    testing::FreshLogging fresh;
    log::detail::reset_for_test(log::Level::Trace);
    // Trace level is on, so the writer's event is captured along with every lower record.
    HmiDriver driver(*IpAddress::parse("127.0.0.1"));
    testing::StderrCapture cap;
    (void)write_bits_unsafe(driver, P::RobotOutput, 3, std::vector<bool>{true, false});
    (void)write_words_unsafe(driver, P::Register, 0, std::vector<int16_t>{1});
    const auto lines = cap.stop();
    std::vector<std::string> writing;
    for (const auto& line : lines)
        if (line.find("Writing to port") != std::string::npos) writing.push_back(line);
    ASSERT_EQ(writing.size(), 1u);
    EXPECT_NE(writing[0].find("kelvane::hmi:"), std::string::npos) << writing[0];
    EXPECT_NE(writing[0].find("port=RobotOutput"), std::string::npos) << writing[0];
    // The record shows index=3 as passed by the caller. The one-based RobotOutput address would be
    // 5002.
    EXPECT_NE(writing[0].find("index=3"), std::string::npos) << writing[0];
    EXPECT_NE(writing[0].find("[true, false]"), std::string::npos) << writing[0];
}

}  // namespace
}  // namespace kelvane::hmi
