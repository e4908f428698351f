// The data port table and the request building of data-port reads and writes.
#include "hmi/proto/ports.hpp"

#include <array>
#include <optional>

#include "common/logging.hpp"
#include "hmi/converters.hpp"

namespace kelvane::hmi {

namespace {

using enum SegmentSelector;

// In port-code order. Inputs live in the segments named for outputs and the other way round.
constexpr std::array<PortInfo, kDataPortCount> kTable = {{
    {PortKind::Bit, 0, false, OutputBit},      // DigitalInput
    {PortKind::Bit, 0, true, InputBit},        // DigitalOutput
    {PortKind::Bit, 5000, false, OutputBit},   // RobotInput
    {PortKind::Bit, 5000, true, InputBit},     // RobotOutput
    {PortKind::Bit, 6000, false, OutputBit},   // UopInput
    {PortKind::Bit, 6000, true, InputBit},     // UopOutput
    {PortKind::Bit, 7000, true, OutputBit},    // SopInput: 1-based, unlike the other inputs
    {PortKind::Bit, 7000, true, InputBit},     // SopOutput
    {PortKind::Bit, 8000, false, OutputBit},   // WeldInput
    {PortKind::Bit, 8000, true, InputBit},     // WeldOutput
    {PortKind::Bit, 8400, false, OutputBit},   // WireStickInput
    {PortKind::Bit, 8400, true, InputBit},     // WireStickOutput
    {PortKind::Word, 0, false, AnalogOutput},  // GroupInput
    {PortKind::Word, 0, true, AnalogInput},    // GroupOutput
    {PortKind::Word, 1000, false, AnalogOutput},  // AnalogInput
    {PortKind::Word, 1000, true, AnalogInput},    // AnalogOutput
    {PortKind::Word, 0, true, Registers},         // Register
    {PortKind::Text, 0, false, GlobalByte},       // Command: the index is the address
}};

// Indexed by port code exactly like kTable, so both arrays must keep the same order. port_name
// reads it with at(), which throws std::out_of_range for a code of 18 or more.
constexpr std::array<std::string_view, kDataPortCount> kNames = {
    "DigitalInput", "DigitalOutput", "RobotInput",     "RobotOutput",     "UopInput",   "UopOutput",
    "SopInput",     "SopOutput",     "WeldInput",      "WeldOutput",      "WireStickInput",
    "WireStickOutput", "GroupInput", "GroupOutput",    "AnalogInput",     "AnalogOutput", "Register",
    "Command",
};

// Every bit-port base is a multiple of 8, so a signal's bit inside a byte is its address modulo 8.
static_assert([] {
    for (const auto& p : kTable)
        if (p.kind == PortKind::Bit && p.base % 8 != 0) return false;
    return true;
}());

// Every range or size refusal in this file reports InvalidIntSize through this helper, so the
// error kind does not tell an index overflow from a count overflow.
std::unexpected<HmiError> out_of_range() {
    return std::unexpected(HmiError::invalid_int_size());
}

// Every segment's addresses run from 0 to 65535; a request reaching beyond cannot name what it wants.
constexpr uint64_t kAddressSpace = uint64_t{UINT16_MAX} + 1;
// A reply carries its data behind a 16-bit length: a read wanting more can never be answered.
constexpr uint64_t kMaxPayload = UINT16_MAX;

// The sum is taken in 64 bits so it cannot wrap. From address 65530, a count of 6 ends exactly at
// 65536 and passes, while a count of 7 is refused. A count of 0 always passes.
std::optional<std::unexpected<HmiError>> past_end(uint16_t address, uint64_t count) {
    if (address + count <= kAddressSpace) return std::nullopt;
    return std::unexpected(HmiError::other("Request runs past the last address 65535: " +
                                           std::to_string(count) + " units from address " +
                                           std::to_string(address)));
}

// Each word is two reply bytes: 32767 words make 65534 bytes and pass, while 32768 words make
// 65536 bytes and are refused.
std::optional<std::unexpected<HmiError>> reply_too_large(uint64_t words) {
    if (2 * words <= kMaxPayload) return std::nullopt;
    return std::unexpected(HmiError::other("Reply would exceed the largest message payload of 65535 bytes: " +
                                           std::to_string(2 * words) + " bytes"));
}

}  // namespace

std::string_view port_name(DataPortVariants port) {
    return kNames.at(static_cast<std::size_t>(port));
}

const PortInfo& port_info(DataPortVariants port) {
    return kTable.at(static_cast<std::size_t>(port));
}

// From DigitalInput to AnalogOutput the ports alternate input and output, so an odd code marks an
// output: RobotOutput (3) is writable and GroupInput (12) is not. Register (16) is even but
// writable, and every port except Command is readable.
DataPortGeneric default_data_port(DataPortVariants port) {
    if (port == DataPortVariants::Command) return {false, true, port};
    const bool output = port == DataPortVariants::Register || static_cast<uint8_t>(port) % 2 == 1;
    return {true, output, port};
}

// The base is added after the 1-based shift. RobotInput index 5 gives 5005 and SopInput index 1
// gives 7000. WeldInput index 60000 would give 68000 and is refused below.
std::expected<uint16_t, HmiError> port_address(DataPortVariants port, uint64_t index) {
    if (index > UINT16_MAX) return out_of_range();
    const PortInfo& info = port_info(port);
    if (info.kind == PortKind::Text) return static_cast<uint16_t>(index);
    // Checked before the subtraction, which would wrap an unsigned index of 0 to the largest
    // 64-bit value.
    if (info.one_based && index == 0) return std::unexpected(HmiError::zero_index());
    const uint64_t address = index - (info.one_based ? 1 : 0) + info.base;
    // A high index on a port with a base would wrap onto a low address: refused instead.
    if (address > UINT16_MAX) return out_of_range();
    return static_cast<uint16_t>(address);
}

// Resolves the address once and checks that the request stays inside the segment. It then builds
// one of two plan shapes: bit ports ask for whole bytes around the signals, and word ports ask for
// exactly count words.
std::expected<ReadPlan, HmiError> plan_read(DataPortVariants port, uint64_t index, uint64_t count) {
    const PortInfo& info = port_info(port);
    if (info.kind == PortKind::Text) return std::unexpected(HmiError::other("Unsupported port for read"));
    if (index > UINT16_MAX || (count >= 2 && count > UINT16_MAX)) return out_of_range();
    auto address = port_address(port, index);
    if (!address) return std::unexpected(address.error());
    const uint16_t a = *address;
    if (auto refused = past_end(a, count)) return *refused;
    if (info.kind == PortKind::Bit) {
        // Rounded down to the byte holding the first signal; a % 8 then tells which bit of that
        // byte it is.
        const uint16_t start = static_cast<uint16_t>(a & ~7u);
        uint64_t size = 1;
        // Example: RobotInput index 13 is address 5013, so start is 5008. With count 10 the end
        // rounds 5030 down to 5024, giving size 16 (two bytes), first 5 and second 10. A count of
        // 0 or 1 keeps size 1.
        if (count >= 2) {
            // Whole bytes covering the requested signals; a span beyond the 16-bit field is refused.
            size = ((uint64_t{a} + count + 7) & ~uint64_t{7}) - start;
            if (size > UINT16_MAX) return out_of_range();
        }
        return ReadPlan{info.segment, start, static_cast<uint16_t>(size), static_cast<uint16_t>(a % 8),
                        static_cast<uint16_t>(count)};
    }
    if (auto refused = reply_too_large(count)) return *refused;
    // The position drops the base but keeps the 1-based shift. Register index 3 gives position 2
    // and address 2, and AnalogInput index 3 gives position 3 and address 1003.
    const uint16_t position = static_cast<uint16_t>(index - (info.one_based ? 1 : 0));
    return ReadPlan{info.segment, a, static_cast<uint16_t>(count), position, static_cast<uint16_t>(count)};
}

// Example: address 5013 puts the first value at bit 5, so five values need (5 + 5 + 7) / 8 = 2
// bytes. Values 3 and 4 land in bits 0 and 1 of the second byte, and every other bit stays zero.
Bytes pack_bits(uint16_t address, const std::vector<bool>& values) {
    const std::size_t off = address % 8;
    Bytes out((off + values.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t pos = off + i;
        if (values[i]) out[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
    }
    return out;
}

// Each value is reinterpreted as unsigned first, so -2 becomes 0xFFFE and is written as 0xFE then
// 0xFF.
Bytes pack_words(std::span<const int16_t> values) {
    Bytes out;
    out.reserve(values.size() * 2);
    for (int16_t v : values) {
        const auto u = static_cast<uint16_t>(v);
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

// Renders like "[true, false]", and an empty vector gives "[]". The text only feeds log fields
// here and in the write request builder.
std::string bits_debug(const std::vector<bool>& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += values[i] ? "true" : "false";
    }
    return s + "]";
}

std::string words_debug(std::span<const int16_t> values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(values[i]);
    }
    return s + "]";
}

std::expected<HmiHandleGeneric, HmiError> send_read(HmiDriver& driver, const ReadPlan& plan) {
    const uint8_t seq = driver.next_sequence();
    return driver.send_message(Message::new_read_req(seq, plan.segment, plan.target_index, plan.target_size));
}

// Bypasses the port table. Registers are 1-based with base 0, so register N is address N - 1, and
// the converter position equals that address.
std::expected<HmiHandle<std::vector<int16_t>>, HmiError> read_register_array(HmiDriver& driver, uint64_t index,
                                                                             uint64_t count) {
    if (index > UINT16_MAX || count > UINT16_MAX) return out_of_range();
    if (index == 0) return std::unexpected(HmiError::zero_index());
    if (auto refused = past_end(static_cast<uint16_t>(index - 1), count)) return *refused;
    if (auto refused = reply_too_large(count)) return *refused;
    const ReadPlan plan{SegmentSelector::Registers, static_cast<uint16_t>(index - 1), static_cast<uint16_t>(count),
                        static_cast<uint16_t>(index - 1), static_cast<uint16_t>(count)};
    auto handle = send_read(driver, plan);
    if (!handle) return std::unexpected(handle.error());
    // The start position and count travel in the handle with caster_array_word for converting the
    // reply.
    return HmiHandle<std::vector<int16_t>>(std::move(*handle), &caster_array_word, plan.first, plan.second);
}

namespace {

// The shared tail of bit and word writes: checks, log, sequence byte, request, send.
std::expected<HmiHandle<void>, HmiError> write_packed(HmiDriver& driver, DataPortVariants port, PortKind kind,
                                                      uint64_t index, std::size_t count,
                                                      const std::string& values_text, auto pack) {
    // The kind check comes first, so Command and any port of the other kind are refused before an
    // address is formed.
    const PortInfo& info = port_info(port);
    if (info.kind != kind) return std::unexpected(HmiError::other("Unsupported port for write"));
    if (index > UINT16_MAX) return out_of_range();
    if (info.one_based && index == 0) return std::unexpected(HmiError::zero_index());
    auto address = port_address(port, index);
    if (!address) return std::unexpected(address.error());
    // Packing follows address forming because pack_bits places the first value at bit address % 8;
    // the word packer ignores the address.
    const Bytes payload = pack(*address);
    // The unit count and the extended length are 16-bit fields: a longer write cannot be described.
    if (count > UINT16_MAX || payload.size() > UINT16_MAX) return out_of_range();
    if (auto refused = past_end(*address, count)) return *refused;
    KV_LOG(log::Level::Trace, kDriverTarget, "Writing to port", {"port", port_name(port)},
           {"index", static_cast<uint16_t>(index)}, {"values", values_text});
    const uint8_t seq = driver.next_sequence();
    const Message m = Message::new_write_req(seq, port_name(port), info.segment, *address,
                                             static_cast<uint16_t>(count), values_text, payload);
    auto handle = driver.send_message(m);
    if (!handle) return std::unexpected(handle.error());
    // A write yields no value, so the handle gets caster_null and zero converter arguments.
    return HmiHandle<void>(std::move(*handle), &caster_null, 0, 0);
}

}  // namespace

// The packer lambda captures values by reference and is only called inside write_packed, while
// values is still alive.
std::expected<HmiHandle<void>, HmiError> write_bits_unsafe(HmiDriver& driver, DataPortVariants port, uint64_t index,
                                                           const std::vector<bool>& values) {
    return write_packed(driver, port, PortKind::Bit, index, values.size(), bits_debug(values),
                        [&](uint16_t address) { return pack_bits(address, values); });
}

std::expected<HmiHandle<void>, HmiError> write_words_unsafe(HmiDriver& driver, DataPortVariants port,
                                                            uint64_t index, std::span<const int16_t> values) {
    return write_packed(driver, port, PortKind::Word, index, values.size(), words_debug(values),
                        [&](uint16_t) { return pack_words(values); });
}

// No port is involved: the index goes straight to the driver's command writer, with no base, no
// 1-based shift and no kind check.
std::expected<HmiHandle<void>, HmiError> write_texts_unsafe(HmiDriver& driver, uint64_t index,
                                                            std::span<const std::string> texts) {
    if (index > UINT16_MAX) return out_of_range();
    return driver.write_command(static_cast<uint16_t>(index), texts);
}

}  // namespace kelvane::hmi
