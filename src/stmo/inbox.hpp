// The thread-to-driver queue of received packets: arrival order, bounded per kind.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/channel.hpp"
#include "stmo/packets.hpp"

namespace kelvane::stmo {

// How many packets of each kind wait for the driver at most, by RxPackets alternative: the
// driver keeps no more than these (its queues are trimmed to them), so older ones could only be
// thrown away later; dropping them on arrival keeps an unattended driver's memory fixed. Of
// version responses only the newest counts.
inline constexpr std::array<size_t, std::variant_size_v<RxPackets>> kInboxBounds = {50, 10, 25, 1};
static_assert(std::is_same_v<std::variant_alternative_t<0, RxPackets>, RobotStatusPacket> &&
              std::is_same_v<std::variant_alternative_t<1, RxPackets>, CommandPositionResponsePacket> &&
              std::is_same_v<std::variant_alternative_t<2, RxPackets>, ThresholdTableResponsePacket> &&
              std::is_same_v<std::variant_alternative_t<3, RxPackets>, VersionNumberResponsePacket>);

// The store behind the inbox: one queue per kind, each bounded, taken in arrival order across kinds.
class ByKindQueue {
  public:
    bool empty() const {
        for (const auto& q : by_kind_)
            if (!q.empty()) return false;
        return true;
    }
    size_t size() const {
        size_t n = 0;
        for (const auto& q : by_kind_) n += q.size();
        return n;
    }
    // Drops the oldest waiting packet of the same kind when that kind is full.
    void push_back(RxPackets packet) {
        auto& q = by_kind_[packet.index()];
        if (q.size() >= kInboxBounds[packet.index()]) q.pop_front();
        q.emplace_back(arrivals_++, std::move(packet));
    }
    // The oldest packet of all kinds; only when not empty.
    RxPackets& front() { return by_kind_[oldest_kind()].front().second; }
    void pop_front() { by_kind_[oldest_kind()].pop_front(); }
    void swap(ByKindQueue& o) noexcept {
        by_kind_.swap(o.by_kind_);
        std::swap(arrivals_, o.arrivals_);
    }

  private:
    size_t oldest_kind() const {
        size_t pick = by_kind_.size();
        for (size_t k = 0; k < by_kind_.size(); ++k)
            if (!by_kind_[k].empty() &&
                (pick == by_kind_.size() || by_kind_[k].front().first < by_kind_[pick].front().first))
                pick = k;
        return pick;
    }
    // Per kind, oldest first, each with its arrival number.
    std::array<std::deque<std::pair<uint64_t, RxPackets>>, std::variant_size_v<RxPackets>> by_kind_;
    uint64_t arrivals_ = 0;
};

// The I/O thread's end (send() fails once the driver's end is gone) and the driver's end, which
// takes packets in arrival order and drops what is still waiting when it goes.
using PacketSender = Sender<RxPackets, ByKindQueue>;
using PacketReceiver = Receiver<RxPackets, ByKindQueue>;

inline std::pair<PacketSender, PacketReceiver> make_packet_channel() {
    return make_channel<RxPackets, ByKindQueue>();
}

}  // namespace kelvane::stmo
