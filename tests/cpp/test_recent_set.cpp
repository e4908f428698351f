// Tests of the set of recent keys: the last N distinct keys in arrival order, against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>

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
            const uint64_t v = rng() % c.space;
            // Keys that differ in one word only are different keys.
            const Key k = n % 2 ? Key{v, 0} : Key{v >> 1, v & 1};
            ASSERT_EQ(set.insert(k), model.insert(k)) << "insert " << n;
            ASSERT_EQ(set.size(), model.keys.size());
            const uint64_t probe = rng() % c.space;
            ASSERT_EQ(set.contains(Key{probe, 0}), model.contains(Key{probe, 0})) << "look-up " << n;
        }
        for (const Key& k : model.keys) EXPECT_TRUE(set.contains(k));
    }
}

TEST(RecentSet, KeepsTheLastCapacityKeysInArrivalOrder) {
    auto key = [](uint64_t n) { return Key{n << 32 | 7, 0}; };
    RecentSet set(1024);
    for (uint64_t n = 0; n < 1500; ++n) ASSERT_TRUE(set.insert(key(n)));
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

}  // namespace
}  // namespace kelvane
