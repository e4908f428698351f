// The thread-to-driver queue of received packets: arrival order, bounded per kind.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/channel.hpp"
#include "common/interrupt.hpp"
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

namespace inbox_detail {
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    // Per kind, oldest first, each with its arrival number so that takers see arrival order.
    std::array<std::deque<std::pair<uint64_t, RxPackets>>, std::variant_size_v<RxPackets>> by_kind;
    uint64_t arrivals = 0;
    size_t senders = 1;
    bool receiver_alive = true;

    bool empty() const {
        for (const auto& q : by_kind)
            if (!q.empty()) return false;
        return true;
    }
    RxPackets pop_oldest() {
        size_t pick = by_kind.size();
        for (size_t k = 0; k < by_kind.size(); ++k)
            if (!by_kind[k].empty() && (pick == by_kind.size() || by_kind[k].front().first < by_kind[pick].front().first))
                pick = k;
        RxPackets p = std::move(by_kind[pick].front().second);
        by_kind[pick].pop_front();
        return p;
    }
};
}  // namespace inbox_detail

class PacketReceiver;

// The I/O thread's end. send() fails once the driver's end is gone.
class PacketSender {
  public:
    PacketSender(const PacketSender& o) : s_(o.s_) { add_ref(); }
    PacketSender(PacketSender&& o) noexcept = default;
    PacketSender& operator=(PacketSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~PacketSender() { release(); }

    // Appends `packet`, dropping the oldest waiting packet of its kind when that kind is full.
    bool send(RxPackets packet) {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive) return false;
            auto& q = s_->by_kind[packet.index()];
            if (q.size() >= kInboxBounds[packet.index()]) q.pop_front();
            q.emplace_back(s_->arrivals++, std::move(packet));
        }
        s_->ready.notify_one();
        return true;
    }

  private:
    friend std::pair<PacketSender, PacketReceiver> make_packet_channel();
    explicit PacketSender(std::shared_ptr<inbox_detail::State> s) : s_(std::move(s)) {}
    void add_ref() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    void release() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lock(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }
    std::shared_ptr<inbox_detail::State> s_;
};

// The driver's end: packets in arrival order. Dropping it drops what is still waiting.
class PacketReceiver {
  public:
    PacketReceiver(PacketReceiver&&) noexcept = default;
    PacketReceiver& operator=(PacketReceiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    PacketReceiver(const PacketReceiver&) = delete;
    PacketReceiver& operator=(const PacketReceiver&) = delete;
    ~PacketReceiver() { close(); }

    std::expected<RxPackets, TryRecvError> try_recv() {
        std::lock_guard lock(s_->mutex);
        if (!s_->empty()) return s_->pop_oldest();
        return std::unexpected(s_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }

    // Waits up to `timeout` (at most until the clock's end) for the next packet.
    std::expected<RxPackets, RecvTimeoutError> recv_timeout(std::chrono::nanoseconds timeout) {
        using clock = std::chrono::steady_clock;
        const auto now = clock::now();
        std::unique_lock lock(s_->mutex);
        auto ready = [&] { return !s_->empty() || s_->senders == 0; };
        if (timeout >= clock::time_point::max() - now) {
            interruptible_wait(s_->ready, lock, std::nullopt, ready);
        } else if (timeout.count() > 0) {
            interruptible_wait(s_->ready, lock, now + timeout, ready);
        }
        // An interrupted caller drops what it is handed: leave a packet that came meanwhile queued.
        if (timeout.count() > 0 && InterruptScope::pending()) return std::unexpected(RecvTimeoutError::Timeout);
        if (!s_->empty()) return s_->pop_oldest();
        return std::unexpected(s_->senders == 0 ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
    }

    // Packets waiting, all kinds together.
    size_t size() const {
        std::lock_guard lock(s_->mutex);
        size_t n = 0;
        for (const auto& q : s_->by_kind) n += q.size();
        return n;
    }

  private:
    friend std::pair<PacketSender, PacketReceiver> make_packet_channel();
    explicit PacketReceiver(std::shared_ptr<inbox_detail::State> s) : s_(std::move(s)) {}
    void close() {
        if (!s_) return;
        decltype(s_->by_kind) left;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            left.swap(s_->by_kind);
        }
        s_.reset();
    }
    std::shared_ptr<inbox_detail::State> s_;
};

inline std::pair<PacketSender, PacketReceiver> make_packet_channel() {
    auto s = std::make_shared<inbox_detail::State>();
    return {PacketSender(s), PacketReceiver(s)};
}

}  // namespace kelvane::stmo
