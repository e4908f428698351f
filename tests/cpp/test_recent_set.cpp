// Tests of the set of recent keys: the last N distinct keys in arrival order, against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "common/recent_set.hpp"

namespace kelvane {
namespace {

using Key = RecentSet::Key;

// The model: a list of the last `capacity` distinct keys, the oldest first.
struct Model {
    size_t capacity;
    std::deque<Key> keys;
    bool contains(const Key& k) const { return std::find(keys.begin(), keys.end(), k) != keys.end(); }
    bool insert(const Key& k) {
        if (contains(k)) return false;
        if (keys.size() == capacity) keys.pop_front();
        keys.push_back(k);
        return true;
    }
};

// Random keys from a space a few times the capacity, so keys come again both inside the window and
// after they left it, the table's probe runs wrap around its end, and evictions shift runs back.
TEST(RecentSet, FollowsTheModelThroughRepeatsAndEvictions) {
    struct Case {
        size_t capacity;
        uint64_t space;
    };
    for (const Case& c : {Case{1, 3}, Case{7, 20}, Case{64, 100}, Case{1024, 3000}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", space " << c.space);
        std::mt19937_64 rng(c.capacity);
        RecentSet set(c.capacity);
        Model model{c.capacity, {}};
        for (int n = 0; n < 20000; ++n) {
            // Keys that differ in one field only are different keys.
            const auto draw = [&](int kind) {
                const auto v = static_cast<uint32_t>(rng() % c.space);
                return kind == 0 ? Key{v, 0, 0} : kind == 1 ? Key{v >> 1, v & 1, 0} : Key{v >> 1, 0, uint16_t(v & 1)};
            };
            const Key k = draw(n % 3);
            ASSERT_EQ(set.insert(k), model.insert(k)) << "insert " << n;
            ASSERT_EQ(set.size(), model.keys.size());
            const Key probe = draw((n + 1) % 3);
            ASSERT_EQ(set.contains(probe), model.contains(probe)) << "look-up " << n;
        }
        for (const Key& k : model.keys) EXPECT_TRUE(set.contains(k));
    }
}

TEST(RecentSet, KeepsTheLastCapacityKeysInArrivalOrder) {
    auto key = [](uint32_t n) { return Key{n, 7, 0}; };
    RecentSet set(1024);
    for (uint32_t n = 0; n < 1500; ++n) ASSERT_TRUE(set.insert(key(n)));
    // A key seen again keeps its place: it pushes the oldest out no more than it moves up itself.
    EXPECT_FALSE(set.insert(key(1000)));
    EXPECT_FALSE(set.insert(key(476)));
    EXPECT_TRUE(set.contains(key(476)));   // the oldest kept
    EXPECT_FALSE(set.contains(key(475)));  // gone
    EXPECT_TRUE(set.insert(key(1500)));
    EXPECT_FALSE(set.contains(key(476)));  // the oldest, though seen again, gives way
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(key(1499)));
    EXPECT_TRUE(set.insert(key(1499)));
}

// Shaped like a stream: numbers count up (through the 32-bit wrap), one to three tags a number, a
// sender clock, gaps where datagrams were lost, and copies from anywhere up to twice the capacity back
// (kept out when the model says they are new, as a receiver keeps out what it drops). Every key's
// chain runs through the buckets its number shares with older numbers.
TEST(RecentSet, FollowsTheModelOnAStreamWithLateCopies) {
    for (const size_t capacity : {size_t{1}, size_t{5}, size_t{1024}, size_t{1000}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        std::mt19937 rng(static_cast<unsigned>(capacity));
        RecentSet set(capacity);
        Model model{capacity, {}};
        std::vector<Key> sent;
        uint32_t number = 0xffffffffu - 3000;
        uint32_t clock = 77;
        for (int n = 0; n < 60000; ++n) {
            if (!sent.empty() && rng() % 4 == 0) {
                const size_t back = rng() % std::min(sent.size(), 2 * capacity + 2);
                const Key copy = sent[sent.size() - 1 - back];
                ASSERT_EQ(set.contains(copy), model.contains(copy)) << "copy " << back << " back at " << n;
                continue;
            }
            number += 1 + (rng() % 8 == 0 ? rng() % 3000 : 0);
            clock += 4000;
            const int tags = 1 + static_cast<int>(rng() % 3);
            for (int t = 0; t < tags; ++t) {
                const Key k{number, clock, static_cast<uint16_t>(t)};
                ASSERT_EQ(set.insert(k), model.insert(k)) << "insert at " << n;
                sent.push_back(k);
            }
        }
        for (const Key& k : model.keys) EXPECT_TRUE(set.contains(k));
    }
}

}  // namespace
}  // namespace kelvane
