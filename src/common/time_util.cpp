// Host wall-clock time since the Unix epoch.
#include "common/time_util.hpp"

#include <time.h>

namespace kelvane {

HostTime host_time_from(int64_t secs, int64_t nanos) {
    // A reading before the epoch has a negative second count whatever its nanoseconds say.
    if (secs < 0 || nanos < 0 || nanos > 999'999'999) return {};
    return HostTime{static_cast<uint64_t>(secs), static_cast<uint32_t>(nanos)};
}

HostTime host_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return {};
    return host_time_from(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

}  // namespace kelvane
