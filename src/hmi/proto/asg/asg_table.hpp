// The table of registered ASG variables: lookup by variable text, placement of new register blocks
// after the highest one, and the "SETASG" text that tells the controller about a block.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hmi/errors.hpp"
#include "hmi/proto/asg/asg_handle.hpp"

namespace kelvane::hmi::asg {

class AsgTable {
  public:
    // The shared entry of a variable text, or null.
    std::shared_ptr<const AsgEntry> find(std::string_view var_name) const;

    // The first register after the highest block: 1 for an empty table. Wider than 16 bits, since a
    // block may end at register 65535.
    uint32_t next_address() const;

    // `entry` (size = words per element) laid out for `count` elements at the next address. Refused
    // with HmiError::Other when the block would not fit in the 16-bit register space, so no block ever
    // wraps past register 65535 or overlaps another, or when one reply could not carry the whole block.
    std::expected<AsgEntry, HmiError> place(AsgEntry entry, uint64_t count) const;

    // Records a placed entry, and drops its reservation; the table only grows.
    std::shared_ptr<const AsgEntry> insert(AsgEntry entry);

    // Keeps a placed block for its variable without recording it: its assignment was sent but not
    // confirmed, and the controller may well have made it, so no other variable may land on the block.
    void reserve(const AsgEntry& entry);
    // The block reserved for a variable text, or null: registering the variable again takes it back.
    const AsgEntry* reserved(std::string_view var_name) const;

    // Every recorded entry, in no particular order.
    std::vector<std::shared_ptr<const AsgEntry>> entries() const;

    size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<std::string, std::shared_ptr<const AsgEntry>> entries_;
    std::unordered_map<std::string, AsgEntry> reserved_;  // by variable text; never in `entries_` too
};

// "SETASG {address} {size} {var_name} {multiply}", the multiplier in its shortest form (1.0 is 1).
std::string setasg_command(const AsgEntry& entry);

inline constexpr std::string_view kBlockTooLarge = "ASG variable does not fit in the register space";
inline constexpr std::string_view kBlockBeyondReply =
    "ASG variable is larger than one reply can carry (32767 registers)";

}  // namespace kelvane::hmi::asg
