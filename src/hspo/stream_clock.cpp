// Stream clock updates (wraps, restarts, step rate) and look-ups through the offset history.
#include "hspo/stream_clock.hpp"

#include <algorithm>
#include <limits>

namespace kelvane::hspo {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kClockRange = uint64_t{1} << 32;

uint64_t sat_sub(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > kU64Max - b ? kU64Max : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return r > kU64Max ? kU64Max : static_cast<uint64_t>(r);
}

// One index never spans three quarters of a clock period: of two packets with the same index,
// one with its clock in the bottom quarter and one in the top, the top one was stamped before
// the wrap that lies between them, whichever arrives first.
bool before_wrap_of(uint32_t clock, uint32_t other_clock, uint64_t period) {
    const uint64_t q = period / 4;
    return clock > period - q && other_clock < q;
}

RecentSet::Key seen_key(uint32_t index, uint32_t clock, uint32_t tag) {
    return {index, clock, static_cast<uint16_t>(tag)};
}

HostTime host_time_of_us(uint64_t us) {
    return HostTime{us / 1000000, static_cast<uint32_t>((us % 1000000) * 1000)};
}

}  // namespace

uint64_t StreamClock::period_locked() const {
    return wrap_period_.value_or(kClockRange);
}

__int128 StreamClock::offset_of_locked(uint32_t index, uint32_t clock) const {
    const uint64_t p = period_locked();
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
        if (it->index > index || it->clock > clock) continue;
        if (it->index == index && before_wrap_of(clock, it->clock, p)) {
            // The point is the wrap this packet came before: the offset in force before it.
            const auto older = std::next(it);
            return older != history_.rend() ? static_cast<__int128>(older->offset)
                                            : static_cast<__int128>(it->offset) - p;
        }
        return it->offset;
    }
    // Older than every recorded point: taken to lie one wrap before the oldest.
    return history_.empty() ? 0 : sat_sub(history_.front().offset, p);
}

StreamClock::StreamClock(size_t recent, std::optional<Life> life)
    : recent_limit_(std::clamp<size_t>(recent, 1, kRecentMax)), life_(life) {}

const StreamClock::Recent* StreamClock::recent_locked(uint64_t sequence) const {
    if (sequence == 0 || sequence > accepted_ || accepted_ - sequence >= recent_.size()) return nullptr;
    return &recent_[(sequence - 1) % recent_limit_];
}

std::optional<StreamClock::Stamp> StreamClock::accept_stamped(uint32_t index, uint32_t clock, uint64_t host_us,
                                                              uint32_t tag) {
    std::lock_guard lock(mutex_);
    // A datagram that came twice (the network repeated it, or it came back late) is the packet already
    // queued: queued again it would reach the consumer twice, taken as the newest it would move every
    // mapped time by its delay, and many of them in a row would look like a new start of the stream.
    // Its index may lie above the last, when the stream started again since.
    const RecentSet::Key key = seen_key(index, clock, tag);
    if (taken_.contains(key) || (dropped_ && dropped_->contains(key))) return std::nullopt;
    if (last_ && index == last_->index && before_wrap_of(clock, last_->clock, period_locked())) {
        // A packet of the furthest index stamped before the wrap that index already passed: it
        // gets its own time, but the stream stays where it was, so the next index is no wrap.
        backward_count_ = 0;
        base_ = static_cast<int64_t>(static_cast<__int128>(host_us) - (clock + offset_of_locked(index, clock)));
        return record_locked(key, host_us);
    }
    if (last_) {
        const Last last = *last_;
        const uint64_t elapsed = sat_sub(host_us, last.host_us);
        if (index < last.index) {
            ++backward_count_;
            if (backward_count_ < kRestartCount) {
                // Dropped, but received: a copy of it must not count toward a new start either. Kept
                // apart from the packets taken, so that a flood of them pushes none of those out.
                if (!dropped_) dropped_ = std::make_unique<RecentSet>(kRepeatWindow);
                dropped_->add(key);
                return std::nullopt;
            }
            // The controller started the stream again: continue the offset from where the
            // last packet left it, moved by the host time that has passed since.
            offset_ = sat_sub(sat_add(sat_add(elapsed, offset_), last.clock), clock);
            history_.clear();
            step_rate_.reset();
            restart_index_ = index;
            ++generation_;
        } else if (clock < last.clock) {
            const uint64_t p = period_locked();
            const uint64_t q = p / 4;
            const bool moved = index != last.index;
            const bool wrapped = last.clock <= p - q ? moved : (moved || clock < q);
            if (wrapped) {
                const uint64_t expected = step_rate_ ? sat_mul(*step_rate_, index - last.index) : 0;
                const uint64_t v = sat_add(std::max(elapsed, expected), uint64_t{last.clock} - clock);
                offset_ = sat_add(offset_, v);
                // A 32-bit clock wraps at least every 2^32 µs: a longer step spans several wraps
                // (a pause in the stream), and learnt as the period it would stop the top-quarter
                // rule from ever seeing a wrap between two packets of one index.
                const uint64_t period = std::min(v, kClockRange);
                if (!wrap_period_ || period < *wrap_period_) wrap_period_ = period;
                // The index says far more time passed than the host saw: no wrap but a controller
                // that started again with its index ahead.
                if (expected > elapsed + kJumpUs) ++generation_;
            } else if (last.clock - clock > kJumpUs) {
                // One index does not span a second of clock: the clock started again.
                ++generation_;
            }
        } else if (clock > last.clock) {
            if (index != last.index) {
                step_rate_ =
                    static_cast<uint32_t>(clock - last.clock) / static_cast<uint32_t>(index - last.index);
            }
            // The controller clock ran far ahead of the host's: it was started again.
            if (clock - last.clock > elapsed + kJumpUs) ++generation_;
        }
    }
    backward_count_ = 0;
    if (history_.empty() || history_.back().offset != offset_) {
        history_.push_back(Point{index, clock, offset_});
        if (history_.size() > kHistoryMax) history_.pop_front();
    } else if (clock < history_.back().clock) {
        // A same-index packet that is no wrap can bring a clock below the point where the
        // offset in force took its value. The look-up finds a packet's offset by the first point
        // at or below its clock, so the point must come down to it; else this packet and later
        // ones below the point would map through an older offset, a whole wrap early.
        history_.back().clock = clock;
    }
    last_ = Last{index, clock, host_us};
    base_ = static_cast<int64_t>(host_us - (uint64_t{clock} + offset_));
    return record_locked(key, host_us);
}

StreamClock::Stamp StreamClock::record_locked(const RecentSet::Key& key, uint64_t host_us) {
    const Recent r{key.number, key.stamp, generation_, host_us};
    if (recent_.size() < recent_limit_) {
        recent_.push_back(r);
    } else {
        recent_[accepted_ % recent_limit_] = r;
    }
    taken_.add(key);
    ++accepted_;
    return Stamp{generation_, accepted_};
}

uint32_t StreamClock::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::optional<HostTime> StreamClock::system_time_of(uint32_t index, uint32_t clock, uint32_t generation,
                                                    uint64_t sequence) const {
    const auto found = system_us_of(index, clock, generation, sequence);
    if (!found) return std::nullopt;
    // Hostile indexes and clocks can map a packet to before the receiver existed or into the future:
    // no time is better than an impossible one. The moment is read after the look-up, so a packet
    // received just now is not put after it. A time the broker measured is no mapping: a datagram
    // the kernel held while the receiver was made was received before it, and a wall clock set back
    // since does not make it later than now.
    if (!found->measured && life_ && (found->us < life_->born_us || found->us > life_->now_us()))
        return std::nullopt;
    return host_time_of_us(found->us);
}

std::optional<StreamClock::Found> StreamClock::system_us_of(uint32_t index, uint32_t clock,
                                                            uint32_t generation, uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    if (!base_) return std::nullopt;
    // A packet that can still be queued: the time it was received, whatever came since.
    if (const Recent* r = recent_locked(sequence);
        r != nullptr && r->index == index && r->clock == clock && r->generation == generation)
        return Found{r->host_us, true};
    // Packets of the stream before its restart would map through the new offset to a wrong
    // time; their offsets are gone, so no time is better than a false one. Indices alone
    // cannot tell them apart once the new stream has counted past them.
    if (generation != generation_) return std::nullopt;
    if (restart_index_ && (index < *restart_index_ || index > last_->index)) return std::nullopt;
    const __int128 us = static_cast<__int128>(uint64_t{clock}) + offset_of_locked(index, clock) + *base_;
    if (us < 0 || us > static_cast<__int128>(kU64Max)) return std::nullopt;
    return Found{static_cast<uint64_t>(us), false};
}

uint64_t StreamClock::offset() const {
    std::lock_guard lock(mutex_);
    return offset_;
}
std::optional<uint64_t> StreamClock::wrap_period() const {
    std::lock_guard lock(mutex_);
    return wrap_period_;
}
std::optional<uint64_t> StreamClock::step_rate() const {
    std::lock_guard lock(mutex_);
    return step_rate_;
}
std::deque<StreamClock::Point> StreamClock::history() const {
    std::lock_guard lock(mutex_);
    return history_;
}

}  // namespace kelvane::hspo
