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
    // wraps past register 65535 or overlaps another.
    std::expected<AsgEntry, HmiError> place(AsgEntry entry, uint64_t count) const;

    // Records a placed entry; the table only grows.
    std::shared_ptr<const AsgEntry> insert(AsgEntry entry);

    // Keeps a placed block out of later placements without recording a variable: its assignment was sent
    // but not confirmed, and the controller may well have made it.
    void reserve(const AsgEntry& entry);

    // Every recorded entry, in no particular order.
    std::vector<std::shared_ptr<const AsgEntry>> entries() const;

    size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<std::string, std::shared_ptr<const AsgEntry>> entries_;
    uint32_t reserved_end_ = 1;  // the first register after every reserved block
};

// "SETASG {address} {size} {var_name} {multiply}", the multiplier in its shortest form (1.0 is 1).
std::string setasg_command(const AsgEntry& entry);

inline constexpr std::string_view kBlockTooLarge = "ASG variable does not fit in the register space";

}  // namespace kelvane::hmi::asg
