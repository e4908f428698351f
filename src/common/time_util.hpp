// Host wall-clock time since the Unix epoch.
#pragma once

#include <cstdint>

namespace kelvane {

struct HostTime {
    uint64_t secs = 0;
    uint32_t nanos = 0;
    double as_seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) * 1e-9; }
    bool operator==(const HostTime&) const = default;
};

// CLOCK_REALTIME minus the epoch; zero when the clock reads before 1970.
HostTime host_now();

// One reading of the real-time clock (seconds and nanoseconds as the clock gives them) as a
// host time: zero for any reading before the epoch, 1969-12-31T23:59:59.5 included.
HostTime host_time_from(int64_t secs, int64_t nanos);

}  // namespace kelvane
