// The eighteen HMI data ports: their table (kind, base, numbering, segment), address forming, the read
// request plan, write payload packing, and the driver-level read and write routines built on them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hmi/driver.hpp"
#include "hmi/errors.hpp"
#include "hmi/hmi_handle.hpp"
#include "hmi/proto/wire.hpp"

namespace kelvane::hmi {

// Port codes, in their fixed order.
enum class DataPortVariants : uint8_t {
    DigitalInput,
    DigitalOutput,
    RobotInput,
    RobotOutput,
    UopInput,
    UopOutput,
    SopInput,
    SopOutput,
    WeldInput,
    WeldOutput,
    WireStickInput,
    WireStickOutput,
    GroupInput,
    GroupOutput,
    AnalogInput,
    AnalogOutput,
    Register,
    Command,
};

inline constexpr std::size_t kDataPortCount = 18;

// What a caller names a port with: the flags checked by read and write, and the port.
struct DataPortGeneric {
    bool readable = false;
    bool writable = false;
    DataPortVariants port = DataPortVariants::DigitalInput;
    friend bool operator==(const DataPortGeneric&, const DataPortGeneric&) = default;
};

enum class PortKind : uint8_t { Bit, Word, Text };

struct PortInfo {
    PortKind kind;
    uint16_t base;
    bool one_based;
    SegmentSelector segment;
};

// The port's name: "DigitalInput" ... "Command".
std::string_view port_name(DataPortVariants port);
const PortInfo& port_info(DataPortVariants port);
// The flags the module constant of the port carries: inputs read-only, Command write-only.
DataPortGeneric default_data_port(DataPortVariants port);

// The address of a caller's index. InvalidIntSize for an index beyond 16 bits or an address that leaves
// the 16-bit range once the base is added; ZeroIndex for index 0 on a 1-based port.
std::expected<uint16_t, HmiError> port_address(DataPortVariants port, uint64_t index);

// Everything a data-port read sends and converts with.
struct ReadPlan {
    SegmentSelector segment;
    uint16_t target_index;
    uint16_t target_size;
    uint16_t first;   // converter argument: bit offset in the first byte, or position in the port
    uint16_t second;  // converter argument: the count
};

// Checks of a read after the readable flag and the count-zero check: Other "Unsupported port for read"
// for Command, InvalidIntSize for an index (or a count of 2 or more) beyond 16 bits or a bit span that
// does not fit the 16-bit size field, ZeroIndex; Other for a read that runs past address 65535 or whose
// reply would not fit in one message.
std::expected<ReadPlan, HmiError> plan_read(DataPortVariants port, uint64_t index, uint64_t count);

// Write payloads: bits from bit (address mod 8) of the first byte, least significant first; words as
// little-endian two's complement.
Bytes pack_bits(uint16_t address, const std::vector<bool>& values);
Bytes pack_words(std::span<const int16_t> values);

std::string bits_debug(const std::vector<bool>& values);
std::string words_debug(std::span<const int16_t> values);

// Sends a read planned by plan_read; the sequence byte is taken only here.
std::expected<HmiHandleGeneric, HmiError> send_read(HmiDriver& driver, const ReadPlan& plan);

// Register reads of `count` words from register `index` (1-based); a count of 0 is sent as it is. Refused
// like plan_read when they run past the last register or their reply would not fit in one message.
std::expected<HmiHandle<std::vector<int16_t>>, HmiError> read_register_array(HmiDriver& driver, uint64_t index,
                                                                             uint64_t count);

// Writes to a bit port or a word port, whatever its writable flag. Other "Unsupported port for write" when
// the port is of the other kind; InvalidIntSize for an index beyond 16 bits, an address beyond the 16-bit
// range or more values than the 16-bit count field holds; ZeroIndex; Other for values running past address
// 65535.
std::expected<HmiHandle<void>, HmiError> write_bits_unsafe(HmiDriver& driver, DataPortVariants port, uint64_t index,
                                                           const std::vector<bool>& values);
std::expected<HmiHandle<void>, HmiError> write_words_unsafe(HmiDriver& driver, DataPortVariants port,
                                                            uint64_t index, std::span<const int16_t> values);
// The command port: InvalidIntSize for an index beyond 16 bits, then the driver's command writer.
std::expected<HmiHandle<void>, HmiError> write_texts_unsafe(HmiDriver& driver, uint64_t index,
                                                            std::span<const std::string> texts);

}  // namespace kelvane::hmi
