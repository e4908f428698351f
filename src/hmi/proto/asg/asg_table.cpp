// Placement of ASG register blocks and the assignment command text.
#include "hmi/proto/asg/asg_table.hpp"

#include <algorithm>

namespace kelvane::hmi::asg {

std::shared_ptr<const AsgEntry> AsgTable::find(std::string_view var_name) const {
    const auto it = entries_.find(std::string(var_name));
    return it == entries_.end() ? nullptr : it->second;
}

uint32_t AsgTable::next_address() const {
    uint32_t next = 1;
    for (const auto& [name, entry] : entries_)
        next = std::max(next, static_cast<uint32_t>(entry->address) + entry->size);
    for (const auto& [name, entry] : reserved_)
        next = std::max(next, static_cast<uint32_t>(entry.address) + entry.size);
    return next;
}

std::expected<AsgEntry, HmiError> AsgTable::place(AsgEntry entry, uint64_t count) const {
    const uint64_t size = static_cast<uint64_t>(entry.size) * std::min<uint64_t>(count, UINT32_MAX);
    const uint64_t address = next_address();
    // Registers run from 1 to 65535: the block must end at or before the last one.
    if (size > UINT16_MAX || address > UINT16_MAX || address + size > uint64_t{UINT16_MAX} + 1)
        return std::unexpected(HmiError::other(std::string(kBlockTooLarge)));
    // The block is read in one request, whose reply carries at most 65535 bytes.
    if (2 * size > UINT16_MAX) return std::unexpected(HmiError::other(std::string(kBlockBeyondReply)));
    entry.address = static_cast<uint16_t>(address);
    entry.size = static_cast<uint16_t>(size);
    return entry;
}

std::shared_ptr<const AsgEntry> AsgTable::insert(AsgEntry entry) {
    reserved_.erase(entry.var_name);
    auto shared = std::make_shared<const AsgEntry>(std::move(entry));
    entries_.emplace(shared->var_name, shared);
    return shared;
}

void AsgTable::reserve(const AsgEntry& entry) {
    if (entries_.contains(entry.var_name)) return;  // recorded: its block is taken for good already
    reserved_.insert_or_assign(entry.var_name, entry);
}

const AsgEntry* AsgTable::reserved(std::string_view var_name) const {
    const auto it = reserved_.find(std::string(var_name));
    return it == reserved_.end() ? nullptr : &it->second;
}

std::vector<std::shared_ptr<const AsgEntry>> AsgTable::entries() const {
    std::vector<std::shared_ptr<const AsgEntry>> all;
    all.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) all.push_back(entry);
    return all;
}

std::string setasg_command(const AsgEntry& e) {
    return "SETASG " + std::to_string(e.address) + " " + std::to_string(e.size) + " " + e.var_name + " " +
           record_float_text(e.multiply);
}

}  // namespace kelvane::hmi::asg
