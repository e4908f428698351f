// Per-stream mapping from a controller's packet index and clock to host receive time, and the
// verdict on whether a packet is accepted at all.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/time_util.hpp"

namespace kelvane::hspo {

class StreamClock {
  public:
    static constexpr size_t kHistoryMax = 32;
    static constexpr uint32_t kRestartCount = 16;

    // Feeds one decoded packet received at `host_us` (microseconds since the Unix epoch).
    // False: the packet is dropped (its index ran backwards and the stream has not yet
    // clearly restarted).
    bool accept(uint32_t index, uint32_t clock, uint64_t host_us);

    // Restarts seen so far; a packet accepted now belongs to this generation of the stream.
    uint32_t generation() const;

    // Host receive time of the packet with this index and clock, accepted in `generation`;
    // none before the first accepted packet, for a packet from before the stream's last
    // restart (the history no longer covers it), or when the result falls outside the
    // clock's range.
    std::optional<HostTime> system_time_of(uint32_t index, uint32_t clock, uint32_t generation) const;

    // Read-outs for tests.
    struct Point {
        uint32_t index;
        uint32_t clock;
        uint64_t offset;
        bool operator==(const Point&) const = default;
    };
    uint64_t offset() const;
    std::optional<uint64_t> wrap_period() const;
    std::optional<uint64_t> step_rate() const;
    std::deque<Point> history() const;

  private:
    struct Last {
        uint32_t index;
        uint32_t clock;
        uint64_t host_us;
    };
    uint64_t period_locked() const;
    // The offset in force for a packet, signed: a packet stamped just before a wrap at the
    // stream's first point lies below offset 0.
    __int128 offset_of_locked(uint32_t index, uint32_t clock) const;

    mutable std::mutex mutex_;
    // The furthest packet of the stream: the last accepted one, unless that was stamped before
    // a wrap the stream has already passed (it maps through the older offset and moves nothing).
    std::optional<Last> last_;
    uint64_t offset_ = 0;
    std::optional<uint64_t> wrap_period_;
    std::optional<uint64_t> step_rate_;
    uint32_t backward_count_ = 0;
    std::deque<Point> history_;
    std::optional<int64_t> base_;
    // Index of the packet that restarted the stream: since then the history covers only the
    // indices from it up to the last accepted one.
    std::optional<uint32_t> restart_index_;
    uint32_t generation_ = 0;
};

}  // namespace kelvane::hspo
