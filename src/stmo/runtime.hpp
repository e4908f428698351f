// The Stream Motion I/O thread: the records it shares with the driver, its buffer model of the
// controller, and its context with the send, receive and answering paths.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/recent_set.hpp"
#include "common/slot.hpp"
#include "common/thread_util.hpp"
#include "stmo/inbox.hpp"
#include "stmo/packets.hpp"

namespace kelvane::stmo {

inline constexpr const char* kDriverTarget = "kelvane::stmo::driver";
inline constexpr uint8_t BUFFER_CAPACITY = 10;

// The completion of one queued motion batch: settled once, with the wall-clock time, when the
// batch's last command is out.
using StmoHandle = std::shared_ptr<Slot<std::monostate, std::monostate>>;
inline StmoHandle make_handle() { return std::make_shared<Slot<std::monostate, std::monostate>>(); }
// Set means its batch went out; a batch discarded with its connection leaves the handle marked
// unanswered instead, so no waiter blocks for a completion that cannot come.
inline bool handle_is_set(const StmoHandle& h) {
    const auto* o = h->peek();
    return o != nullptr && std::holds_alternative<Slot<std::monostate, std::monostate>::Value>(*o);
}

// The I/O health counters of one connection, in the order of StmoStats.
enum class Stat : size_t {
    send_failures,
    short_sends,
    send_retries,
    stale_statuses,
    tx_errors,
    lost_statuses,
    missed_status_cycles,
    catchup_commands,
    overflow_skips,
    underruns,
    statuses_during_retry,
    buffer_depth,
    cycle_us,
    count_
};

struct SharedStats {
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Stat::count_)> slots{};
    void add(Stat s, uint64_t n = 1) { slots[static_cast<size_t>(s)].fetch_add(n, std::memory_order_relaxed); }
    void store(Stat s, uint64_t v) { slots[static_cast<size_t>(s)].store(v, std::memory_order_relaxed); }
    uint64_t get(Stat s) const { return slots[static_cast<size_t>(s)].load(std::memory_order_relaxed); }
};

// The control loop's flag and the event the receive path notifies for each status while it is set.
// Listeners note the generation before they look, so a notification after the look is never lost.
class StatusSignal {
  public:
    std::atomic<bool> control_loop_active{false};
    // Motion messages the I/O thread has taken in: a status is handed to the loop only once every
    // set-point sent before it is in, so the loop knows each went out in answer to it or earlier.
    std::atomic<uint64_t> motions_taken{0};

    // The newest status the I/O thread answered or left open for the loop, numbered so that it is
    // handed once: a status it will not answer (a repeat, a stale one, one withheld) would draw a
    // set-point that no status takes, and every later set-point would go out that much late.
    // Without a status after a start, until the new session's first is answered.
    // A status is known by its number and time stamp together: a controller that numbers its
    // statuses afresh repeats numbers of statuses the driver may still hold.
    struct Offer {
        uint64_t number = 0;
        std::optional<uint32_t> seq;
        uint32_t time_stamp = 0;
    };
    void offer(const RobotStatusPacket& status) { set_offer(status.seq, status.time_stamp); }
    // Nothing to hand until the next offer.
    void withdraw() { set_offer(std::nullopt, 0); }
    Offer offered() const {
        std::lock_guard lock(mutex_);
        return offer_;
    }

    uint64_t listen() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    void notify_one() {
        advance();
        cv_.notify_one();
    }
    // For the connection's end, which every control loop waiting on it must hear, not one of them.
    void notify_all() {
        advance();
        cv_.notify_all();
    }
    // True when notified since `seen`, false when the deadline passed first.
    bool wait(uint64_t seen, Clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    }

  private:
    void set_offer(std::optional<uint32_t> seq, uint32_t time_stamp) {
        std::lock_guard lock(mutex_);
        ++offer_.number;
        offer_.seq = seq;
        offer_.time_stamp = time_stamp;
    }
    void advance() {
        std::lock_guard lock(mutex_);
        ++generation_;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    uint64_t generation_ = 0;
    Offer offer_;
};

// The handle of a queued batch on its way through the channel and the motion queue. Dropping it
// unsent (connection ended, message never read) marks the handle unanswered, so no waiter is left
// blocking on a batch that can no longer go out; once set, the mark changes nothing.
class BatchHandle {
  public:
    BatchHandle() = default;
    explicit BatchHandle(StmoHandle h) : h_(std::move(h)) {}
    BatchHandle(BatchHandle&& o) noexcept = default;
    BatchHandle& operator=(BatchHandle&& o) noexcept {
        if (this != &o) {
            release();
            h_ = std::move(o.h_);
        }
        return *this;
    }
    ~BatchHandle() { release(); }
    void set() {
        if (h_) h_->settle_value({});
    }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    void release() {
        if (h_) h_->settle_unanswered();
        h_.reset();
    }
    StmoHandle h_;
};

// One command or a batch held last command first (the next command is the list's back).
struct MaybeMany {
    std::variant<MotionCommandPacket, std::vector<MotionCommandPacket>> value;
};

struct MotionMessage {
    MaybeMany motions;
    BatchHandle handle;  // may be empty
    // A control loop's set-point: the number of the status it was computed from.
    std::optional<uint32_t> computed_from = std::nullopt;
};
// Numbered by the driver from 1 for each start() of the connection.
struct StartMessage {
    uint64_t number = 0;
};
struct StopMessage {};
struct ThresholdTableMessage {
    uint32_t axis_number = 1;
    uint32_t limit_type = 0;
};
using ToThreadMessage = std::variant<MotionMessage, StartMessage, StopMessage, ThresholdTableMessage>;

// An entry of the socket's transmit error queue.
struct TxError {
    int32_t errno_value = 0;
    uint8_t origin = 0;
    std::string_view origin_name() const;
    // "{os error text} ({origin})"
    std::string display() const;
};

// The thread's model of the controller's command buffer and of the status stream.
struct ControllerBuffer {
    using Nanos = std::chrono::nanoseconds;
    std::optional<uint32_t> last_seq;
    Nanos period = std::chrono::milliseconds(8);
    std::optional<std::pair<uint32_t, Clock::time_point>> last_status;
    uint64_t underruns = 0;
    uint64_t lost_statuses = 0;
    uint32_t stale_count = 0;
    bool draining = false;
    uint8_t drain_threshold = 1;
    uint8_t depth = 0;

    static uint8_t clamp_threshold(uint8_t v) { return std::clamp<uint8_t>(v, 1, BUFFER_CAPACITY); }
    // How long the controller can run on what it is taken to hold.
    Nanos runway() const { return period * (draining ? depth : BUFFER_CAPACITY); }
    void reset() {
        depth = 0;
        draining = false;
        last_seq.reset();
        stale_count = 0;
    }
    // A command went out: one more held, draining from the threshold on.
    void on_sent(uint32_t seq, bool last_command) {
        depth = static_cast<uint8_t>(std::min<int>(depth + 1, BUFFER_CAPACITY));
        last_seq = seq;
        if (!draining && depth >= drain_threshold) draining = true;
        if (last_command) reset();
    }
    // A status arrived at `now`: period estimate, losses, draining. Gives nothing.
    void on_status(uint32_t seq, Clock::time_point now);
};

using StmoTelemetrySink = TelemetrySink<TxPackets, RxPackets>;

// How long a connection may hear no robot status before calls waiting on the controller give up.
inline constexpr std::chrono::seconds kSilenceLimit{1};

// When the connection last heard a robot status, and whether its thread has ended: what tells a
// batch that is merely late from one that cannot go out.
struct Liveness {
    std::atomic<Clock::rep> last_status{Clock::now().time_since_epoch().count()};
    std::atomic<bool> ended{false};

    void heard_status(Clock::time_point at) { last_status.store(at.time_since_epoch().count()); }
    Clock::time_point last_heard() const { return Clock::time_point(Clock::duration(last_status.load())); }
};

// Waits for the batch of `handle`. It goes out only in answer to robot statuses, so the wait ends
// unset once no status has come for kSilenceLimit since the wait began or since the last one, or
// when the connection has ended. True when the handle is set.
bool wait_for_batch(const StmoHandle& handle, const Liveness& liveness);

// Everything connect hands to a new thread, and the thread's view of the shared records.
struct Shared {
    std::shared_ptr<StmoTelemetrySink> telemetry;  // none unless a caller installs one
    std::shared_ptr<StatusSignal> signal = std::make_shared<StatusSignal>();
    std::shared_ptr<SharedStats> stats = std::make_shared<SharedStats>();
    std::shared_ptr<std::atomic<bool>> errored = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
    // The number of the start whose reply start() waits for, 0 when none. A status the thread reads
    // meanwhile, once that start has gone out, belongs to no session and is dropped here; what
    // reaches the driver during the wait came before the start went out, and stays there to pull.
    // An earlier start that timed out and is still unanswered drops nothing of this one's wait.
    std::shared_ptr<std::atomic<uint64_t>> starting = std::make_shared<std::atomic<uint64_t>>(0);
};

// The I/O thread's state. Owned by that thread alone; tests drive it directly on a socket pair.
class StreamMotionContext {
  public:
    StreamMotionContext(int socket_fd, Shared shared, PacketSender packet_sender, bool send_last_command,
                        uint8_t buffer_size_before_drain);
    ~StreamMotionContext();
    StreamMotionContext(const StreamMotionContext&) = delete;
    StreamMotionContext& operator=(const StreamMotionContext&) = delete;

    int fd() const { return fd_; }
    void enable_tx_error_reporting();
    // Where the driver's messages come from; without one only handle_message brings them in.
    void take_messages_from(Receiver<ToThreadMessage>* messages) { messages_ = messages; }

    // Message handling; a Start or Stop sends its packets at once.
    void handle_message(ToThreadMessage message);
    // Every message waiting, in order.
    void handle_messages();
    // Socket readiness: waiting messages, transmit errors, receive, answer up to 32 statuses,
    // hand the packets to the driver, command-position poll.
    void handle_socket();
    // Receives until the socket would block. Inside handle_socket the packets are handed to the
    // driver only once the statuses are answered; called on its own it hands them over at once.
    void pump_rx();
    // Answers one status from the queue, with catch-up, withholding or a hold set-point.
    void respond_inner(const RobotStatusPacket& status);
    bool send_retrying(const char* label, const TxPackets& packet, std::chrono::nanoseconds window,
                       bool start_version);
    bool send_motion(const char* label, MotionCommandPacket command, BatchHandle handle);
    std::optional<std::pair<MotionCommandPacket, BatchHandle>> next_motion_command();
    void drain_tx_errors();
    // At the thread's end: set-points still on their way are answered or dropped with a word, then
    // the exit's stop packet (only once started and when no Stop went out).
    void exit();

    uint32_t protocol_version() const { return protocol_version_; }
    const ControllerBuffer& buffer() const { return buffer_; }
    ControllerBuffer& buffer() { return buffer_; }
    std::optional<RobotStatusPacket> take_pending() { return std::exchange(pending_status_, std::nullopt); }
    size_t queued() const { return motion_queue_.size(); }
    bool stop_sent() const { return stop_sent_; }

  private:
    void publish();
    // At a Stop: drops the queued motion and forgets the hold position; no motion until a Start.
    void end_session();
    // Drops what is queued, logging how many set-points went.
    void drop_queued();
    // A control-loop set-point that comes while a status newer than the one it was computed from
    // is open answers that status at once.
    void answer_open(std::optional<uint32_t> computed_from);
    // Takes the driver's messages waiting, then receives: a set-point there before a status is
    // queued before that status is read.
    void read_after_messages();
    // Statuses bunched in one read: lets the rest of the burst in before anyone is woken, for at
    // most a fraction of a cycle.
    void settle_burst();
    // Hands the packets held during handle_socket to the driver; wakes the control loop once.
    void flush_rx();
    // Queues a motion message's set-points; one may answer the open status at once.
    void take_motion(MotionMessage& m);
    // Sends the next queued set-point as the answer to status `seq`; false when none is queued.
    bool send_queued_motion(uint32_t seq);
    // True for a copy of one of the last kHeardStatuses statuses taken or left stale (its number and
    // time stamp); any other is recorded with the one or the other.
    bool repeats_recent(const RobotStatusPacket& status);
    // The cycle as the control loop's timing sees it: measured, but at least kMinOpenWindow.
    std::chrono::nanoseconds cycle_window() const;

    int fd_;
    Shared shared_;
    PacketSender packet_sender_;
    bool send_last_command_;
    bool tx_error_reporting_ = false;
    ControllerBuffer buffer_;
    std::deque<std::pair<MaybeMany, BatchHandle>> motion_queue_;
    std::vector<TxError> tx_error_batch_;
    std::optional<RobotStatusPacket> pending_status_;
    Clock::time_point last_position_request_;
    uint32_t protocol_version_ = 0;
    uint32_t consecutive_failures_ = 0;
    bool in_retry_ = false;
    // Loop state.
    std::optional<MotionCommandPacket> last_sent_command_;
    uint32_t filler_cycles_ = 0;
    bool prev_real_ = false;
    bool stop_sent_ = false;
    // A Stop came and no Start since: the session's motion is over, nothing may move the robot.
    bool stopped_ = false;
    // A Start went out and the controller's version reply to it has not come: statuses until then
    // belong to the old session and are not answered.
    bool awaiting_version_ = false;
    // The number of the last Start that went out.
    uint64_t start_sent_ = 0;
    // The newest status, left unanswered in a control loop because no set-point was queued, and
    // when it came: a set-point arriving before a newer status answers it.
    struct OpenStatus {
        uint32_t seq;
        Clock::time_point at;
    };
    std::optional<OpenStatus> open_;
    // The first status ready for commands received since the last one answering began: with the
    // newest, the range a read overtook that a set-point may answer.
    std::optional<uint32_t> first_unanswered_;
    // The newest status answered had ready-for-commands clear: the controller takes no set-point now.
    bool newest_unready_ = false;
    // The status the set-point queued last was computed from, when it came from a control loop (it is
    // still queued while the queue is not empty).
    std::optional<uint32_t> loop_setpoint_from_;
    Receiver<ToThreadMessage>* messages_ = nullptr;
    // Packets received during handle_socket, handed over once its statuses are answered.
    bool holding_rx_ = false;
    bool stall_ended_ = false;  // a status of this read came long after the one before
    std::vector<RxPackets> rx_held_;
    uint64_t statuses_received_ = 0;
    // The last statuses taken this session, by number and time stamp: what a copy repeats, however
    // late a network hands it on. Taken for a status, a copy from far back would count towards a
    // restart of the numbering like any older number.
    static constexpr size_t kHeardStatuses = 1024;
    RecentSet heard_{kHeardStatuses};
    // Apart from them, as many statuses heard but not ahead of the newest taken one, so that their
    // copies are known too and they push none of the statuses taken out.
    RecentSet unanswered_{kHeardStatuses};
    std::optional<uint32_t> newest_taken_;
    std::array<uint8_t, 3072> io_{};  // receive area, then the 1,024-byte send area
};

// What connect moves into the thread.
struct StartRecord {
    ThreadHandle handle;
    std::optional<ThreadConfig> config;
    PacketSender packet_sender;
    Receiver<ToThreadMessage> message_receiver;
    Sender<std::shared_ptr<Waker>> waker_handoff;
    Shared shared;
    int socket_fd = -1;
    bool send_last_command = false;
    uint8_t buffer_size_before_drain = 1;
};

// The thread body.
void stream_motion_runtime(StartRecord start);

}  // namespace kelvane::stmo
