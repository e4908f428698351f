// The response handle of one HMI request: the shared once-settable reply slot and its typed, converting form.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "common/slot.hpp"
#include "hmi/errors.hpp"
#include "hmi/proto/wire.hpp"

namespace kelvane::hmi {

// A settled handle holds the reply or the error that ended the request, each stamped with its settle time.
using ResponseSlot = Slot<Message, HmiError>;

// Limit of the plain wait(): long enough to mean "until answered", finite so a silent peer cannot hold a
// caller for ever.
inline constexpr Duration kPlainWaitLimit{100000, 0};

// One shared reference to a request's slot; copies share it. The runner holds one copy while the request
// is queued or awaits its reply, the caller another. Every operation may be called from any thread.
class HmiHandleGeneric {
  public:
    HmiHandleGeneric() : slot_(std::make_shared<ResponseSlot>()) {}

    // The first settle wins; later ones are dropped. Every waiter is woken either way.
    void set_response(Message reply, HostTime at = host_now()) const {
        slot_->settle_value(std::move(reply), at);
    }
    void set_error(HmiError error, HostTime at = host_now()) const { slot_->settle_error(std::move(error), at); }

    bool is_set() const { return slot_->is_set(); }
    std::optional<HostTime> timestamp() const { return slot_->settled_at(); }
    bool shares_state_with(const HmiHandleGeneric& other) const { return slot_ == other.slot_; }

    // Without waiting: a copy of the reply or of the error; ResponseNotFulfilled while unsettled.
    std::expected<Message, HmiError> get() const { return read(slot_->peek(), HmiError::response_not_fulfilled()); }
    // Waits until settled or the deadline passes (Timeout). A passed deadline does not wait.
    std::expected<Message, HmiError> wait_until(Deadline deadline) const {
        return read(slot_->wait_until(deadline), HmiError::timeout());
    }
    // A zero duration only looks.
    std::expected<Message, HmiError> wait_timeout(Duration timeout) const {
        return wait_until(deadline_after(timeout));
    }

  private:
    static std::expected<Message, HmiError> read(const ResponseSlot::Outcome* outcome, HmiError when_empty) {
        if (outcome) {
            if (auto* v = std::get_if<ResponseSlot::Value>(outcome)) return v->value;
            if (auto* e = std::get_if<ResponseSlot::Error>(outcome)) return std::unexpected(e->error);
        }
        return std::unexpected(std::move(when_empty));
    }

    std::shared_ptr<ResponseSlot> slot_;
};

// Turns a reply into the caller's value; the two arguments were fixed when the request was made.
template <class T>
using Converter = std::expected<T, HmiError> (*)(Message reply, uint16_t first, uint16_t second);

// A handle with its converter. HmiHandle<void> is the unit-result form of writes.
template <class T>
class HmiHandle {
  public:
    HmiHandle(HmiHandleGeneric generic, Converter<T> converter, uint16_t first, uint16_t second)
        : generic_(std::move(generic)), converter_(converter), first_(first), second_(second) {}

    const HmiHandleGeneric& generic() const { return generic_; }

    std::expected<T, HmiError> get() const { return convert(generic_.get()); }
    std::expected<T, HmiError> wait_timeout(Duration timeout) const {
        return convert(generic_.wait_timeout(timeout));
    }

  private:
    std::expected<T, HmiError> convert(std::expected<Message, HmiError> reply) const {
        if (!reply) return std::unexpected(std::move(reply.error()));
        return converter_(std::move(*reply), first_, second_);
    }

    HmiHandleGeneric generic_;
    Converter<T> converter_;
    uint16_t first_;
    uint16_t second_;
};

}  // namespace kelvane::hmi
