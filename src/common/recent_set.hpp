// The last N distinct keys put in, in the order they came, with a look-up that costs a few probes:
// what tells a datagram that came again, however late, from a new one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane {

class RecentSet {
  public:
    // What identifies a datagram: a number the stream counts up (a sequence number or packet index),
    // the sender's clock, and what else tells two datagrams of one number apart (a motion group).
    struct Key {
        uint32_t number = 0;
        uint32_t stamp = 0;
        uint16_t tag = 0;
        bool operator==(const Key&) const = default;
    };

    static constexpr size_t kMaxCapacity = 65535;

    // Room for `capacity` keys (1 to kMaxCapacity); the oldest gives way to a new one. All memory is
    // taken here: an I/O thread never allocates for a datagram.
    //
    // Keys are chained per bucket of their number, newest first, through the ring that keeps them in
    // order, so a stream whose numbers count up walks both arrays in order: a datagram touches the
    // cache lines the one before it touched, and hundreds of streams cost what one does.
    explicit RecentSet(size_t capacity)
        : ring_(std::clamp<size_t>(capacity, 1, kMaxCapacity)),
          heads_(std::bit_ceil(ring_.size()), 0),
          mask_(static_cast<uint32_t>(heads_.size() - 1)) {}

    bool contains(const Key& k) const {
        // A stream that counts up brings numbers above all it has put in: nothing to look for.
        if (size_ == 0 || k.number > top_) return false;
        const uint32_t b = k.number & mask_;
        size_t p = heads_[b];
        size_t age = age_of(p);
        // A head whose slot now holds another bucket's key: the bucket's newest key, and so all of
        // them, have given way.
        if (age >= size_ || (ring_[p].number & mask_) != b) return false;
        for (;;) {
            const Entry& e = ring_[p];
            if (e.number == k.number && e.stamp == k.stamp && e.tag == k.tag) return true;
            // A link to a slot written since holds a newer key than the one linking to it.
            const size_t older = age_of(e.older);
            if (older <= age || older >= size_) return false;
            p = e.older;
            age = older;
        }
    }

    // True when `k` was not among the recent keys and is now the newest; false when it was, which
    // leaves its place unchanged.
    bool insert(const Key& k) {
        if (contains(k)) return false;
        add(k);
        return true;
    }

    // Puts in a key known not to be among the recent ones (contains() said so, nothing put in since).
    void add(const Key& k) {
        const uint32_t b = k.number & mask_;
        const size_t h = heads_[b];
        const bool full = size_ == ring_.size();
        // The bucket's newest key so far, unless it is gone or is the oldest giving way right now.
        const bool chained =
            size_ > 0 && age_of(h) < size_ && (ring_[h].number & mask_) == b && !(full && h == next_);
        ring_[next_] = Entry{k.number, k.stamp, k.tag, static_cast<uint16_t>(chained ? h : next_)};
        heads_[b] = static_cast<uint16_t>(next_);
        next_ = next_ + 1 == ring_.size() ? 0 : next_ + 1;
        if (!full) ++size_;
        top_ = std::max(top_, k.number);
    }

    void clear() {
        size_ = 0;
        next_ = 0;
        top_ = 0;
    }

    size_t size() const { return size_; }
    size_t capacity() const { return ring_.size(); }

  private:
    struct Entry {
        uint32_t number;
        uint32_t stamp;
        uint16_t tag;
        uint16_t older;  // the slot of the bucket's next older key; its own slot when none
    };

    // 0 for the newest key, size() - 1 for the oldest; size() or more for a slot not in use.
    size_t age_of(size_t slot) const {
        return slot < next_ ? next_ - 1 - slot : next_ + ring_.size() - 1 - slot;
    }

    std::vector<Entry> ring_;       // the keys, the oldest at next_ once full
    std::vector<uint16_t> heads_;   // per bucket of numbers: the slot of its newest key
    uint32_t mask_;
    size_t size_ = 0;
    size_t next_ = 0;
    // The highest number put in since the set was last cleared: no key in it lies above.
    uint32_t top_ = 0;
};

}  // namespace kelvane
