// Per-stream mapping from a controller's packet index and clock to host receive time, and the
// verdict on whether a packet is accepted at all.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/recent_set.hpp"
#include "common/time_util.hpp"

namespace kelvane::hspo {

class StreamClock {
  public:
    static constexpr size_t kHistoryMax = 32;
    static constexpr uint32_t kRestartCount = 16;
    // How many of the stream's last accepted packets a repeated datagram is looked for among, whatever
    // the queue holds, and as many of those dropped as out of order besides: with a short queue and
    // two motion groups the packet repeated is soon out of the queue's reach, yet queued again it
    // would push out a newer one; and a network can hand on late many packets it held, which in a
    // row would look like a new start.
    static constexpr size_t kRepeatWindow = 1024;
    // A controller clock that runs this far ahead of the host's between two packets, or back by this
    // much within one index, was started again: the mapping from before no longer holds.
    static constexpr uint64_t kJumpUs = 1'000'000;

    // At most this many receive times are kept, whatever the queue holds (24 bytes each).
    static constexpr size_t kRecentMax = size_t{1} << 16;

    // The span of host times a mapped receive time can lie in: from the receiver's creation to the
    // moment a look-up is made (`now_us` reads that moment), in microseconds since the Unix epoch.
    struct Life {
        uint64_t born_us;
        uint64_t (*now_us)();
    };

    // Keeps the receive times of the last `recent` accepted packets (at least one, at most
    // kRecentMax): as many as the stream's queue holds, so a packet still queued is among them.
    // With a `life`, a look-up never answers a mapped time outside it.
    explicit StreamClock(size_t recent = 128, std::optional<Life> life = std::nullopt);

    // What the broker stamps on an accepted packet: the stream's generation and the packet's
    // number among the stream's accepted packets (from 1).
    struct Stamp {
        uint32_t generation;
        uint64_t sequence;
    };

    // Feeds one decoded packet received at `host_us` (microseconds since the Unix epoch); `tag` is
    // what else tells two packets of one index and clock apart (the motion group). None: the packet
    // is dropped (its index ran backwards and the stream has not yet clearly restarted, or it
    // repeats a recent packet).
    std::optional<Stamp> accept_stamped(uint32_t index, uint32_t clock, uint64_t host_us, uint32_t tag = 0);
    bool accept(uint32_t index, uint32_t clock, uint64_t host_us) {
        return accept_stamped(index, clock, host_us).has_value();
    }

    // Restarts seen so far, including jumps of the controller clock that no restart rule caught; a
    // packet accepted now belongs to this generation of the stream.
    uint32_t generation() const;

    // Host receive time of the packet with this index and clock, accepted in `generation` as number
    // `sequence` (0: unknown). A packet among the recent ones gets the time it was received, as
    // received; an older one the time mapped through the offset history, and none before the first
    // accepted packet, for a packet from an earlier generation (the history no longer covers it), or
    // when the mapped time falls outside the clock's range or the clock's life.
    std::optional<HostTime> system_time_of(uint32_t index, uint32_t clock, uint32_t generation,
                                           uint64_t sequence = 0) const;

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
    struct Recent {
        uint32_t index;
        uint32_t clock;
        uint32_t generation;
        uint64_t host_us;
    };
    // The look-up in microseconds, before the life's bounds; measured: the time the packet was
    // received, not one mapped through the controller's clock.
    struct Found {
        uint64_t us;
        bool measured;
    };
    std::optional<Found> system_us_of(uint32_t index, uint32_t clock, uint32_t generation,
                                      uint64_t sequence) const;
    const Recent* recent_locked(uint64_t sequence) const;
    Stamp record_locked(const RecentSet::Key& key, uint64_t host_us);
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
    // The last accepted packets, packet number n at (n - 1) % recent_limit_; grows up to the limit.
    const size_t recent_limit_;
    std::vector<Recent> recent_;
    uint64_t accepted_ = 0;  // number of the last accepted packet
    // The last kRepeatWindow packets accepted, by index, clock and tag; and apart from them, made at
    // the first such packet, the last kRepeatWindow dropped as out of order.
    RecentSet taken_{kRepeatWindow};
    std::unique_ptr<RecentSet> dropped_;
    const std::optional<Life> life_;
};

}  // namespace kelvane::hspo
