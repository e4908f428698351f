// Host wall-clock time since the Unix epoch.
#include "common/time_util.hpp"

#include <time.h>

namespace kelvane {

HostTime host_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return {};
    return HostTime{static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

}  // namespace kelvane
