// Shared state of one RMI request: the once-settable reply slot, its settling rules and its waits.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "common/slot.hpp"
#include "rmi/errors.hpp"

namespace kelvane::rmi {

// The handle's slot. Its "unanswered" mark is the mismatched state: a reply arrived for the request but
// named another packet. The reply type is a parameter so the handle does not depend on the envelope model;
// the driver uses RmiHandleGeneric<ResponsePacket>.
template <class Reply>
using RmiHandleState = Slot<Reply, RmiError>;

// How a parsed reply settles the handle that waits for it; the first rule that applies decides.
enum class ReplyVerdict {
    SystemFault,      // "FRC_Terminate" or "FRC_SystemFault"
    ControllerError,  // a non-zero error number
    Mismatched,       // another packet name than the expected one
    Accepted,
};

// `error_id` is the reply family's error number; an "FRC_ReadError" reply counts as 0 here because its
// own "ErrorID" describes the error it reports, not a failure of the request.
ReplyVerdict classify_reply(std::string_view packet_name, uint32_t error_id, std::string_view expected_name);

// What set_generic needs from a reply envelope.
template <class R>
concept RmiReply = std::copy_constructible<R> && requires(const R& r) {
    { r.packet_name() } -> std::convertible_to<std::string_view>;
    { r.error_id() } -> std::convertible_to<uint32_t>;
};

// Limit of the plain wait(): long enough to mean "until answered", finite so a silent peer cannot hold a
// caller for ever.
inline constexpr Duration kPlainWaitLimit{100000, 0};

// The handle as the driver, the runner and queues hold it: the expected reply name and a shared reference
// to the state. Copies share the state; the state lives as long as its last holder.
template <class Reply>
class RmiHandleGeneric {
  public:
    using State = RmiHandleState<Reply>;
    using Outcome = typename State::Outcome;

    // `expected_name` must refer to static text (the packet names are constants).
    explicit RmiHandleGeneric(std::string_view expected_name)
        : expected_name_(expected_name), state_(std::make_shared<State>()) {}

    std::string_view expected_name() const { return expected_name_; }
    bool shares_state_with(const RmiHandleGeneric& other) const { return state_ == other.state_; }

    // Settles with the outcome unless already settled; wakes every waiter. True when this call settled it.
    bool settle(Outcome outcome) const { return state_->settle(std::move(outcome)); }
    bool settle_error(RmiError error, HostTime at = host_now()) const {
        return state_->settle_error(std::move(error), at);
    }

    // Settles from a parsed reply by the reply rules, stamped with `at` (read once, before the rules).
    bool set_generic(Reply reply, HostTime at = host_now()) const
        requires RmiReply<Reply>
    {
        const uint32_t error_id = reply.error_id();
        switch (classify_reply(reply.packet_name(), error_id, expected_name_)) {
            case ReplyVerdict::SystemFault:
                KV_LOG(log::Level::Error, "kelvane::rmi::rmi_handle", "RMI received system fault/terminate",
                       {"packet", reply.packet_name()});
                return state_->settle_error(RmiError::system_fault(), at);
            case ReplyVerdict::ControllerError:
                return settle_controller_error(error_id, at);
            case ReplyVerdict::Mismatched:
                return state_->settle_unanswered();
            case ReplyVerdict::Accepted:
                return state_->settle_value(std::move(reply), at);
        }
        return false;
    }

    // Settles with the controller's error of that number, as any reply carrying it does.
    bool settle_controller_error(uint32_t error_id, HostTime at) const {
        const RmiProtocolError controller = RmiProtocolError::from_reported(error_id);
        KV_LOG(log::Level::Error, "kelvane::rmi::rmi_handle", "RMI response error",
               {"packet", expected_name_}, {"error", controller.text()});
        return state_->settle_error(RmiError::protocol(controller), at);
    }

    // True once settled, in any state (the mismatched one included).
    bool is_set() const { return state_->is_set(); }
    // Wall-clock time of settling; none while unsettled and when mismatched.
    std::optional<HostTime> timestamp() const { return state_->settled_at(); }

    // Without waiting: a copy of the reply, or the error; ResponseNotFulfilled while unsettled or mismatched.
    std::expected<Reply, RmiError> get() const {
        return read(state_->peek(), RmiError::response_not_fulfilled());
    }

    // Blocks until settled or the deadline passes (Timeout). Reading never empties the slot.
    std::expected<Reply, RmiError> wait_until(Deadline deadline) const {
        return read(state_->wait_until(deadline), RmiError::timeout());
    }
    // No duration means no limit.
    std::expected<Reply, RmiError> wait_timeout(std::optional<Duration> timeout) const {
        return wait_until(deadline_after(timeout));
    }
    // A caller's time-out in seconds: negative, NaN, infinite or 2^64 s and more mean no limit.
    std::expected<Reply, RmiError> wait_timeout_secs(double secs) const {
        return wait_until(deadline_from_secs(secs));
    }
    std::expected<Reply, RmiError> wait() const { return wait_timeout(kPlainWaitLimit); }

  private:
    static std::expected<Reply, RmiError> read(const Outcome* outcome, RmiError when_empty) {
        if (!outcome) return std::unexpected(std::move(when_empty));
        if (auto* v = std::get_if<typename State::Value>(outcome)) return v->value;
        if (auto* e = std::get_if<typename State::Error>(outcome))
            return std::unexpected(e->error.handle_copy());
        return std::unexpected(RmiError::response_not_fulfilled());
    }

    std::string_view expected_name_;
    std::shared_ptr<State> state_;
};

// An ordered group of handles of one reply type, oldest first, waited on under one deadline.
template <class Reply>
class RmiQueueGeneric {
  public:
    using Handle = RmiHandleGeneric<Reply>;

    void push(Handle handle) { entries_.push_back(std::move(handle)); }
    void clear() { entries_.clear(); }
    // Drops every settled entry (any state); the others keep their order.
    void prune() {
        std::erase_if(entries_, [](const Handle& h) { return h.is_set(); });
    }
    bool all_set() const {
        for (const Handle& h : entries_)
            if (!h.is_set()) return false;
        return true;
    }
    const std::deque<Handle>& entries() const { return entries_; }

    // Every reply in queue order, or the first error met; entries already settled still give their
    // replies after the deadline, the first unsettled one then gives Timeout.
    std::expected<std::vector<Reply>, RmiError> wait_all_until(Deadline deadline) const {
        std::vector<Reply> replies;
        replies.reserve(entries_.size());
        for (const Handle& h : entries_) {
            auto r = h.wait_until(deadline);
            if (!r) return std::unexpected(std::move(r.error()));
            replies.push_back(std::move(*r));
        }
        return replies;
    }

    // The outcome of the first entry not yet settled; ResponseNotFulfilled when there is none.
    std::expected<Reply, RmiError> wait_next_until(Deadline deadline) const {
        for (const Handle& h : entries_)
            if (!h.is_set()) return h.wait_until(deadline);
        return std::unexpected(RmiError::response_not_fulfilled());
    }

    // Without waiting: the replies of the entries settled with a reply, in queue order.
    std::vector<Reply> responses() const {
        std::vector<Reply> replies;
        for (const Handle& h : entries_)
            if (auto r = h.get()) replies.push_back(std::move(*r));
        return replies;
    }

    // The first error held, looking no further than the first unsettled or mismatched entry.
    std::optional<RmiError> first_error() const {
        for (const Handle& h : entries_) {
            auto r = h.get();
            if (r) continue;
            const RmiErrorKind kind = r.error().kind();
            if (kind == RmiErrorKind::ResponseNotFulfilled || kind == RmiErrorKind::Timeout)
                return std::nullopt;
            return std::move(r.error());
        }
        return std::nullopt;
    }

  private:
    std::deque<Handle> entries_;
};

}  // namespace kelvane::rmi
