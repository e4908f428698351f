// Host wall-clock time since the Unix epoch.
#pragma once

#include <cstdint>

namespace kelvane {

struct HostTime {
    uint64_t secs = 0;
    uint32_t nanos = 0;
    double as_seconds() const { return static_cast<double>(secs) + static_cast<double>(nanos) * 1e-9; }
};

// CLOCK_REALTIME minus the epoch; zero when the clock reads before 1970.
HostTime host_now();

}  // namespace kelvane
