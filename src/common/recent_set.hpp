// The last N distinct keys seen, in the order they came, with a look-up that costs a few probes:
// what tells a datagram that came again, however late, from a new one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvane {

class RecentSet {
  public:
    // Two words compared whole: a protocol packs what identifies its datagram into them.
    struct Key {
        uint64_t hi = 0;
        uint64_t lo = 0;
        bool operator==(const Key&) const = default;
    };

    // Room for `capacity` keys (at least one); the oldest gives way to a new one. All memory is
    // taken here: an I/O thread never allocates for a datagram.
    explicit RecentSet(size_t capacity)
        : ring_(capacity == 0 ? 1 : capacity),
          // At most half full, so a probe run stays short and always ends at an empty slot.
          table_(std::bit_ceil(2 * ring_.size()), kEmpty),
          mask_(table_.size() - 1) {}

    bool contains(const Key& k) const { return find(k) != kNone; }

    // True when `k` was not among the recent keys and is now the newest; false when it was, which
    // leaves its place unchanged.
    bool insert(const Key& k) {
        if (find(k) != kNone) return false;
        if (size_ == ring_.size()) {
            erase_slot(find(ring_[next_]));
        } else {
            ++size_;
        }
        ring_[next_] = k;
        size_t i = home(k);
        while (table_[i] != kEmpty) i = (i + 1) & mask_;
        table_[i] = static_cast<uint32_t>(next_);
        next_ = next_ + 1 == ring_.size() ? 0 : next_ + 1;
        return true;
    }

    void clear() {
        std::fill(table_.begin(), table_.end(), kEmpty);
        size_ = 0;
        next_ = 0;
    }

    size_t size() const { return size_; }
    size_t capacity() const { return ring_.size(); }

  private:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();

    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }
    size_t home(const Key& k) const { return static_cast<size_t>(mix(k.hi ^ mix(k.lo + 0x9e3779b97f4a7c15ULL))) & mask_; }

    // The table slot that holds `k`, or kNone.
    size_t find(const Key& k) const {
        for (size_t i = home(k);; i = (i + 1) & mask_) {
            const uint32_t e = table_[i];
            if (e == kEmpty) return kNone;
            if (ring_[e] == k) return i;
        }
    }

    // Empties slot `i` and moves later entries of its probe run back into the gap, so every key
    // stays reachable from its home slot without tombstones.
    void erase_slot(size_t i) {
        size_t j = i;
        for (;;) {
            j = (j + 1) & mask_;
            if (table_[j] == kEmpty) break;
            const size_t k = home(ring_[table_[j]]);
            // An entry whose home lies cyclically in (i, j] is still reachable: it stays.
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            table_[i] = table_[j];
            i = j;
        }
        table_[i] = kEmpty;
    }

    std::vector<Key> ring_;       // the keys, the oldest at next_ once full
    std::vector<uint32_t> table_;  // open addressing, linear probing: indexes into ring_
    size_t mask_;
    size_t size_ = 0;
    size_t next_ = 0;
};

}  // namespace kelvane
