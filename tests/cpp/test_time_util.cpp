// Tests of the host clock: readings before the epoch count as zero.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/time_util.hpp"

namespace {

using kelvane::HostTime;

// Checks that host_time_from keeps non-negative second and nanosecond pairs unchanged and turns
// any negative seconds into {0, 0}, whatever the nanoseconds, and that host_now gives a normalized
// current reading.
TEST(HostTime, ReadingsBeforeTheEpochGiveZero) {
    struct Case {
        int64_t secs, nanos;
        HostTime want;
    };
    // The INT64_MIN and INT64_MAX rows test the extremes; the largest one must cast to unsigned
    // without overflowing.
    const Case cases[] = {
        {0, 0, {0, 0}},
        {1700000000, 123456789, {1700000000, 123456789}},
        {0, 999999999, {0, 999999999}},
        {-1, 500000000, {0, 0}},  // half a second before 1970
        {-1, 0, {0, 0}},
        {-86400 * 365, 0, {0, 0}},
        {INT64_MIN, 0, {0, 0}},
        {INT64_MAX, 1, {static_cast<uint64_t>(INT64_MAX), 1}},
    };
    for (const Case& c : cases) {
        // Streaming the inputs names the failing row.
        EXPECT_EQ(kelvane::host_time_from(c.secs, c.nanos), c.want) << c.secs << " s " << c.nanos << " ns";
    }
}

TEST(HostTime, NowIsAfterTheEpoch) {
    const HostTime now = kelvane::host_now();
    EXPECT_GT(now.secs, 1600000000u);
    // A normalized reading keeps nanos below one second.
    EXPECT_LT(now.nanos, 1000000000u);
}

}  // namespace
