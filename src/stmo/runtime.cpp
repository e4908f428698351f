// The Stream Motion I/O thread: receive path, send path with bounded retries, the answering of
// each robot status, and the event loop.
#include "stmo/runtime.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/interrupt.hpp"
#include "common/logging.hpp"
#include "common/poller.hpp"
#include "common/time_util.hpp"
#include "stmo/codec.hpp"

namespace kelvane::stmo {

namespace {

using namespace std::chrono_literals;
using log::Level;

constexpr auto kPacketWindow = 24ms;
constexpr auto kPositionWindow = 2ms;
constexpr auto kMaxWindow = 250ms;
constexpr auto kRetryPause = 250us;
constexpr auto kPositionPoll = 128ms;
constexpr int kAnswersPerReport = 32;
// A burst's statuses come microseconds apart; once the socket has been quiet this long it is over.
constexpr auto kBurstQuiet = 500us;
// However its statuses are paced, a burst is gathered for at most this share of a cycle: the set-point
// the loop computes from its newest must still make the next cycle.
constexpr int kBurstShareOfCycle = 2;
// The cycle as the control loop's timing sees it: measured, but never less than this (a burst's
// bunched statuses pull the measured cycle down for a while).
constexpr auto kMinOpenWindow = 4ms;
constexpr uint64_t kSocketToken = 0;

// A status numbered 1 to 1,024 after the last one taken follows it; any other is stale, or the start
// of a new numbering.
bool follows(uint32_t seq, uint32_t last) {
    return seq - last - 1 < 1024;
}

// What tells a status from a copy of it: its number and the controller's time stamp.
RecentSet::Key status_key(const RobotStatusPacket& status) {
    return {status.seq, status.time_stamp, 0};
}

uint64_t whole_us(std::chrono::nanoseconds d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string hex_list(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    out += ']';
    return out;
}

}  // namespace

std::string_view TxError::origin_name() const {
    switch (origin) {
        case SO_EE_ORIGIN_LOCAL: return "local";
        case SO_EE_ORIGIN_ICMP: return "icmp";
        case SO_EE_ORIGIN_ICMP6: return "icmp6";
        default: return "unknown";
    }
}

std::string TxError::display() const { return os_error_text(errno_value) + " (" + std::string(origin_name()) + ")"; }

void ControllerBuffer::on_status(uint32_t seq, Clock::time_point now) {
    uint32_t step = 1;
    if (last_status) {
        const uint32_t gap = seq - last_status->first;
        if (gap >= 1 && gap <= 16) {
            const auto elapsed = now > last_status->second ? now - last_status->second : Clock::duration::zero();
            auto sample = std::chrono::duration_cast<Nanos>(elapsed) / gap;
            sample = std::clamp<Nanos>(sample, 1ms, 100ms);
            period = (7 * period + sample) / 8;
            lost_statuses += gap - 1;
            step = gap;
        }
        last_status = {seq, now};
        if (draining) {
            if (depth >= step) {
                depth = static_cast<uint8_t>(depth - step);
            } else {
                ++underruns;
                depth = 0;
            }
        }
    } else {
        last_status = {seq, now};
    }
}

StreamMotionContext::StreamMotionContext(int socket_fd, Shared shared, PacketSender packet_sender,
                                         bool send_last_command, uint8_t buffer_size_before_drain)
    : fd_(socket_fd),
      shared_(std::move(shared)),
      packet_sender_(std::move(packet_sender)),
      send_last_command_(send_last_command) {
    buffer_.drain_threshold = ControllerBuffer::clamp_threshold(buffer_size_before_drain);
    tx_error_batch_.reserve(8);
    const auto now = Clock::now();
    // One poll period back, so the first poll goes out at once; clamped at the clock's epoch
    // (subtracting time_point::min() would overflow).
    last_position_request_ = now.time_since_epoch() >= kPositionPoll ? now - kPositionPoll : now;
}

StreamMotionContext::~StreamMotionContext() {
    if (fd_ >= 0) ::close(fd_);
}

void StreamMotionContext::enable_tx_error_reporting() {
    int one = 1;
    if (setsockopt(fd_, SOL_IP, IP_RECVERR, &one, sizeof one) == 0) {
        tx_error_reporting_ = true;
    } else {
        KV_LOG(Level::Warn, "kelvane::stmo::tx_errqueue", "Could not enable IP_RECVERR; transmit drops will be invisible",
               {"error", IoError::last_os_error().display()});
    }
}

void StreamMotionContext::publish() {
    auto& s = *shared_.stats;
    s.store(Stat::buffer_depth, buffer_.depth);
    s.store(Stat::cycle_us, whole_us(buffer_.period));
    s.store(Stat::underruns, buffer_.underruns);
    s.store(Stat::lost_statuses, buffer_.lost_statuses);
}

// ---- Receive path

void StreamMotionContext::pump_rx() {
    uint32_t statuses = 0;
    for (;;) {
        const ssize_t n = ::recv(fd_, io_.data(), kReceiveAreaSize, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                KV_LOG(Level::Error, kDriverTarget, "Error receiving packet", {"error", IoError::last_os_error().display()});
            break;
        }
        if (n == 0) {
            KV_LOG(Level::Warn, kDriverTarget, "Received empty packet");
            break;
        }
        const std::span<const uint8_t> data(io_.data(), static_cast<size_t>(n));
        auto packet = decode_from(data);
        if (!packet) {
            KV_LOG(Level::Warn, kDriverTarget, "Received unknown packet: " + hex_list(data),
                   {"len", static_cast<uint64_t>(n)});
            continue;
        }
        if (shared_.telemetry) {
            const HostTime t = host_now();
            shared_.telemetry->on_receive(*packet, t.secs, t.nanos);
        }
        KV_LOG(Level::Trace, kDriverTarget, "Received packet", {"packet", log_text(*packet)});
        if (const auto* v = std::get_if<VersionNumberResponsePacket>(&*packet)) {
            protocol_version_ = v->version;
            KV_LOG(Level::Info, kDriverTarget, "Detected Stream Motion protocol version", {"version", v->version});
            // The controller has taken the start: what came before this reply was the old session's.
            if (awaiting_version_) {
                awaiting_version_ = false;
                pending_status_.reset();
                first_unanswered_.reset();
                heard_.clear();
                unanswered_.clear();
                newest_taken_.reset();
            }
        } else if (const auto* s = std::get_if<RobotStatusPacket>(&*packet);
                   s != nullptr && repeats_recent(*s)) {
            // The same datagram again, from the network or late: its cycle is over. Taken as a
            // status it would count towards a restart of the numbering and, at the fourth, be
            // answered with a set-point meant for a newer status and handed to the loop after it.
            shared_.liveness->heard_status(Clock::now());
            shared_.stats->add(Stat::stale_statuses);
            KV_LOG(Level::Debug, kDriverTarget, "Stale STMO status, not commanding", {"seq", s->seq});
        } else if (s != nullptr) {
            const auto now = Clock::now();
            // Long after the last one: the stream stalled, and what it held back may follow at once.
            if (buffer_.last_status && now - buffer_.last_status->second > 3 * cycle_window() / 2) stall_ended_ = true;
            shared_.liveness->heard_status(now);
            buffer_.on_status(s->seq, now);
            if (!pending_status_ || static_cast<int32_t>(s->seq - pending_status_->seq) >= 0) pending_status_ = *s;
            // A status not ready for commands takes no set-point: a queued one answering it is lost.
            if (!first_unanswered_ && s->status_bits().ready_for_commands) first_unanswered_ = s->seq;
            ++statuses;
        }
        if (awaiting_version_ && start_sent_ != 0 && shared_.starting->load() == start_sent_ &&
            std::holds_alternative<RobotStatusPacket>(*packet))
            continue;
        if (holding_rx_)
            rx_held_.push_back(std::move(*packet));
        else
            packet_sender_.send(std::move(*packet));
    }
    if (statuses > 0) {
        statuses_received_ += statuses;
        publish();
        if (in_retry_) shared_.stats->add(Stat::statuses_during_retry, statuses);
        // Woken once for all the statuses of the pass, and only once they are in the channel: a
        // waiter that looked earlier would find nothing, sleep again and answer that cycle late.
        if (!holding_rx_ && shared_.signal->control_loop_active.load()) shared_.signal->notify_one();
    }
}

void StreamMotionContext::take_motion(MotionMessage& m) {
    auto& signal = *shared_.signal;
    // Of the loop's set-points waiting for one status only the newest goes out: one computed from the
    // same status as the one waiting, or from a newer one, replaces it, whichever thread sent it. A
    // loop may send a set-point and then corrections of it, and a thread beside the waiting one may
    // send faster than the controller's cycle: queued behind each other, the first of each status
    // would go out and the newest never, and with more than two a status every later set-point would
    // go out from a status further back. A controller not ready for commands answers no set-point,
    // yet each of its statuses is handed to the loop and draws one more: there the newest replaces
    // the one waiting whatever it was computed from. A last flag stays, so the loop's end still goes
    // out; a batch is neither replaced nor replaces.
    const bool loop_waiting = m.computed_from && loop_setpoint_from_ && !motion_queue_.empty() &&
                              signal.control_loop_active.load();
    const bool not_older = loop_waiting && static_cast<int32_t>(*m.computed_from - *loop_setpoint_from_) >= 0;
    auto* waiting = loop_waiting && (newest_unready_ || not_older)
                        ? std::get_if<MotionCommandPacket>(&motion_queue_.back().first.value)
                        : nullptr;
    auto* fresh = std::get_if<MotionCommandPacket>(&m.motions.value);
    loop_setpoint_from_ = m.computed_from;
    if (waiting != nullptr && fresh != nullptr) {
        fresh->last_command = fresh->last_command || waiting->last_command;
        KV_LOG(Level::Debug, kDriverTarget, "STMO newer set-point replaces the queued one",
               {"controller_ready", !newest_unready_});
        motion_queue_.back() = {std::move(m.motions), std::move(m.handle)};
    } else {
        motion_queue_.emplace_back(std::move(m.motions), std::move(m.handle));
        answer_open(m.computed_from);
    }
    signal.motions_taken.fetch_add(1);
    // A loop waiting with its status already here waits for this set-point to be in.
    if (signal.control_loop_active.load()) signal.notify_one();
}

std::chrono::nanoseconds StreamMotionContext::cycle_window() const {
    return std::max<std::chrono::nanoseconds>(buffer_.period, kMinOpenWindow);
}

void StreamMotionContext::flush_rx() {
    bool status = false;
    for (RxPackets& p : rx_held_) {
        status = status || std::holds_alternative<RobotStatusPacket>(p);
        packet_sender_.send(std::move(p));
    }
    rx_held_.clear();
    if (status && shared_.signal->control_loop_active.load()) shared_.signal->notify_one();
}

// Bounded by time, not by a count of reads: a burst paced so that each read finds one datagram
// would otherwise end the gathering in its middle, and the loop would compute from a status
// long passed while the newer ones wait in the socket.
void StreamMotionContext::settle_burst() {
    const auto until = Clock::now() + cycle_window() / kBurstShareOfCycle;
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const auto wait = std::min<std::chrono::nanoseconds>(left, kBurstQuiet);
        pollfd p{fd_, POLLIN, 0};
        const timespec ts{0, wait.count()};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        pump_rx();
    }
}

// ---- Send path

bool StreamMotionContext::send_retrying(const char* label, const TxPackets& packet, std::chrono::nanoseconds window,
                                        bool start_version) {
    const uint32_t version = start_version ? kFixedHeaderVersion : protocol_version_;
    std::span<uint8_t> area(io_.data() + kReceiveAreaSize, kSendAreaSize);
    auto len = encode_into(packet, version, protocol_version_, area);
    if (!len) {
        KV_LOG(Level::Error, kDriverTarget, "STMO encode failed", {"packet", label}, {"error", len.error().text()});
        return false;
    }
    const auto start = Clock::now();
    const auto effective = std::min<std::chrono::nanoseconds>(window, kMaxWindow);
    uint32_t attempts = 1;
    std::string detail;
    for (;;) {
        const ssize_t n = ::send(fd_, area.data(), *len, MSG_NOSIGNAL);
        if (n >= 0 && static_cast<size_t>(n) == *len) {
            if (shared_.telemetry) {
                const HostTime t = host_now();
                shared_.telemetry->on_send(packet, t.secs, t.nanos);
            }
            if (attempts > 1) {
                shared_.stats->add(Stat::send_retries);
                KV_LOG(Level::Debug, kDriverTarget, "STMO send landed after retry", {"packet", label},
                       {"attempts", attempts}, {"elapsed_us", whole_us(Clock::now() - start)});
            }
            consecutive_failures_ = 0;
            return true;
        }
        std::optional<StreamMotionError> error;
        bool retryable = false;
        if (n >= 0) {
            shared_.stats->add(Stat::short_sends);
            KV_LOG(Level::Error, kDriverTarget, "STMO UDP send truncated the packet",
                   {"written", static_cast<uint64_t>(n)}, {"expected", static_cast<uint64_t>(*len)});
            error = StreamMotionError(IoError::other("short UDP send"));
        } else {
            const int e = errno;
            error = StreamMotionError::from_io(IoError::from_os(e));
            retryable = e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ENOBUFS || e == ENOMEM;
        }
        if (retryable) {
            if (Clock::now() - start < effective) {
                in_retry_ = true;
                pump_rx();
                in_retry_ = false;
                const auto resume = Clock::now() + kRetryPause;
                while (Clock::now() < resume) sched_yield();
                ++attempts;
                continue;
            }
            detail = error->text();
        } else {
            detail = error->text();
            KV_LOG(Level::Error, kDriverTarget, "STMO UDP send error", {"packet", label}, {"error", detail});
        }
        break;
    }
    ++consecutive_failures_;
    shared_.stats->add(Stat::send_failures);
    KV_LOG(Level::Error, kDriverTarget, "STMO send failed", {"packet", label}, {"detail", detail},
           {"consecutive", consecutive_failures_}, {"total", shared_.stats->get(Stat::send_failures)});
    drain_tx_errors();
    if (consecutive_failures_ > 3) shared_.errored->exchange(true);
    return false;
}

bool StreamMotionContext::send_motion(const char* label, MotionCommandPacket command, BatchHandle handle) {
    if (send_retrying(label, command, buffer_.runway(), false)) {
        buffer_.on_sent(command.seq, command.last_command);
        handle.set();
        return true;
    }
    motion_queue_.emplace_front(MaybeMany{std::move(command)}, std::move(handle));
    return false;
}

std::optional<std::pair<MotionCommandPacket, BatchHandle>> StreamMotionContext::next_motion_command() {
    while (!motion_queue_.empty()) {
        auto& front = motion_queue_.front();
        if (auto* many = std::get_if<std::vector<MotionCommandPacket>>(&front.first.value); many && many->size() > 1) {
            MotionCommandPacket c = std::move(many->back());
            many->pop_back();
            return std::pair{std::move(c), BatchHandle{}};
        }
        auto [motions, handle] = std::move(front);
        motion_queue_.pop_front();
        if (auto* one = std::get_if<MotionCommandPacket>(&motions.value)) return std::pair{*one, std::move(handle)};
        auto& list = std::get<std::vector<MotionCommandPacket>>(motions.value);
        if (!list.empty()) return std::pair{list.back(), std::move(handle)};
        handle.set();
    }
    return std::nullopt;
}

void StreamMotionContext::drain_tx_errors() {
    if (!tx_error_reporting_) return;
    for (int i = 0; i < 32; ++i) {
        uint8_t data[64];
        alignas(cmsghdr) uint8_t control[256];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
                sock_extended_err ee;
                std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
                tx_error_batch_.push_back(TxError{static_cast<int32_t>(ee.ee_errno), ee.ee_origin});
                break;
            }
        }
    }
    if (tx_error_batch_.empty()) return;
    shared_.stats->add(Stat::tx_errors, tx_error_batch_.size());
    for (const TxError& e : tx_error_batch_)
        KV_LOG(Level::Error, kDriverTarget, "STMO packet dropped on the transmit path: " + e.display(),
               {"errno", e.errno_value}, {"origin", e.origin_name()});
    tx_error_batch_.clear();
}

// ---- Messages and answering

void StreamMotionContext::handle_message(ToThreadMessage message) {
    if (auto* m = std::get_if<MotionMessage>(&message)) {
        take_motion(*m);
    } else if (std::holds_alternative<StartMessage>(message)) {
        // Statuses already here were sent before the controller saw this start and belong to no
        // session: answered, they would set the numbering back and the new session's first
        // statuses would look stale. They still reach the driver, which keeps them to pull.
        pump_rx();
        pending_status_.reset();
        first_unanswered_.reset();
        open_.reset();
        buffer_.last_seq.reset();
        buffer_.stale_count = 0;
        newest_unready_ = false;
        // The loop starts from the new session's statuses: nothing of the old one is handed now.
        shared_.signal->withdraw();
        // Until the controller answers this start, a status may still be one the old session sent
        // (after the stop, on its way): answered, it would take the new session's first set-point.
        awaiting_version_ = true;
        // A new session needs its own stop at exit: disconnect's Stop message may not be read
        // before the thread ends, and the controller would go on streaming.
        stop_sent_ = false;
        stopped_ = false;
        start_sent_ = std::get<StartMessage>(message).number;
        send_retrying("start", StartPacket{}, kPacketWindow, true);
        send_retrying("version_number_request", VersionNumberRequest{}, kPacketWindow, true);
    } else if (std::holds_alternative<StopMessage>(message)) {
        if (send_retrying("stop", StopPacket{}, kPacketWindow, false)) stop_sent_ = true;
        buffer_.reset();
        end_session();
    } else {
        const auto& t = std::get<ThresholdTableMessage>(message);
        send_retrying("threshold_table_request", ThresholdTableRequest{t.axis_number, t.limit_type}, kPacketWindow,
                      false);
        KV_LOG(Level::Info, kDriverTarget, "Sent ThresholdTableRequest");
    }
}

void StreamMotionContext::handle_messages() {
    if (messages_ == nullptr) return;
    while (auto m = messages_->try_recv()) handle_message(std::move(*m));
}

// The statuses read here reach the driver only after they are answered, so a control loop that
// sent a set-point and then got the next status knows its set-point is on the wire; set-points
// already sent by the loop are taken in first, for the same reason.
void StreamMotionContext::handle_socket() {
    drain_tx_errors();
    holding_rx_ = true;
    const uint64_t before = statuses_received_;
    stall_ended_ = false;
    read_after_messages();
    if ((statuses_received_ - before > 1 || stall_ended_) && shared_.signal->control_loop_active.load())
        settle_burst();
    for (int answered = 0; answered < kAnswersPerReport; ++answered) {
        // A set-point handed over while these statuses were read (a burst gathered, this thread
        // late) was computed before them: queued now, it answers the first of them. Taken only
        // after they are answered, it would answer a later one, and the loop fall that far behind.
        handle_messages();
        auto status = take_pending();
        if (!status) break;
        respond_inner(*status);
        read_after_messages();
    }
    holding_rx_ = false;
    handle_messages();
    flush_rx();
    if (protocol_version_ != 0) {
        const auto now = Clock::now();
        if (now >= last_position_request_ && now - last_position_request_ >= kPositionPoll) {
            send_retrying("command_position_request", CommandPositionRequest{}, kPositionWindow, false);
            last_position_request_ = Clock::now();
        }
    }
}

// The stop ends the session's motion: what it had queued would otherwise open the next session
// (a set-point flagged last there ends it at once), and its hold position is no position for a
// robot that may have moved since. Dropped batches leave their handles unset, as at disconnect.
void StreamMotionContext::end_session() {
    drop_queued();
    last_sent_command_.reset();
    filler_cycles_ = 0;
    prev_real_ = false;
    stopped_ = true;
    open_.reset();
}

void StreamMotionContext::drop_queued() {
    uint64_t dropped = 0;
    for (const auto& [motions, handle] : motion_queue_) {
        if (const auto* many = std::get_if<std::vector<MotionCommandPacket>>(&motions.value))
            dropped += many->size();
        else
            ++dropped;
    }
    motion_queue_.clear();
    if (dropped > 0)
        KV_LOG(Level::Warn, kDriverTarget, "STMO stop dropped queued motion commands", {"dropped", dropped});
}

// A set-point that came before a status answers as it would have had this thread not been late:
// one handed over while the status just answered was left open answers it.
void StreamMotionContext::read_after_messages() {
    handle_messages();
    pump_rx();
}

// Only a status newer than the one the set-point was computed from: a loop that answers the status it
// was just handed at once has no slack left, and a computation a little slower than the rest of the
// cycle then leaves that cycle unanswered. Queued for the next status instead, the set-point rides
// out up to a cycle of lateness, as the queue always did.
void StreamMotionContext::answer_open(std::optional<uint32_t> computed_from) {
    if (!open_ || motion_queue_.empty()) return;
    const OpenStatus open = *open_;
    open_.reset();
    if (computed_from == open.seq) return;
    // Left open by a control loop; the loop may have ended since (its last set-point read only as
    // the thread ends), which makes the set-point no less its answer.
    if (stopped_ || awaiting_version_) return;
    // No newer status has come: the controller is still on this cycle (or held its statuses back),
    // so this is the answer it waits for; only a stream silent as long as a dead one's is not.
    if (Clock::now() - open.at >= kSilenceLimit) return;
    // Anything that moved the numbering on since (a reset, a newer status, even one read and not
    // yet answered) closed it.
    if (buffer_.last_seq != open.seq || buffer_.depth == BUFFER_CAPACITY) return;
    if (pending_status_ && static_cast<int32_t>(pending_status_->seq - open.seq) > 0) return;
    if (send_queued_motion(open.seq)) publish();
}

bool StreamMotionContext::repeats_recent(const RobotStatusPacket& status) {
    const RecentSet::Key key = status_key(status);
    if (heard_.contains(key) || unanswered_.contains(key)) return true;
    // A status ahead of the newest taken one by 1 to 1,024 will be taken; the others are left
    // unanswered as stale unless respond_inner finds a new numbering, which files them anew. A copy
    // older than the memory is one of those: kept with the statuses taken, each would push out one
    // a later copy repeats, and a run of such copies would go unrecognised and be answered.
    (!newest_taken_ || follows(status.seq, *newest_taken_) ? heard_ : unanswered_).add(key);
    return false;
}

bool StreamMotionContext::send_queued_motion(uint32_t seq) {
    auto next = next_motion_command();
    if (!next) return false;
    next->first.seq = seq;
    last_sent_command_ = next->first;
    prev_real_ = true;
    filler_cycles_ = 0;
    if (next->first.last_command) KV_LOG(Level::Trace, kDriverTarget, "Last motion command sent");
    send_motion("motion_command", std::move(next->first), std::move(next->second));
    return true;
}

void StreamMotionContext::respond_inner(const RobotStatusPacket& status) {
    const uint32_t seq = status.seq;
    auto& stats = *shared_.stats;
    auto& signal = *shared_.signal;
    const auto first_unanswered = std::exchange(first_unanswered_, std::nullopt);
    // Statuses still on their way after a stop, or sent before the controller took the start, are
    // not answered, nor do they move the numbering.
    if (stopped_ || awaiting_version_) {
        open_.reset();
        publish();
        return;
    }
    uint32_t missed = 0;
    if (buffer_.last_seq) {
        if (follows(seq, *buffer_.last_seq)) {
            buffer_.stale_count = 0;
            missed = seq - *buffer_.last_seq - 1;
        } else if (++buffer_.stale_count < 4) {
            stats.add(Stat::stale_statuses);
            KV_LOG(Level::Debug, kDriverTarget, "Stale STMO status, not commanding", {"seq", seq});
            publish();
            return;
        } else {
            buffer_.stale_count = 0;
            buffer_.last_seq.reset();
            KV_LOG(Level::Warn, kDriverTarget, "STMO sequence restarted, resyncing", {"seq", seq});
        }
    } else {
        buffer_.stale_count = 0;
    }
    // Taken: the first status of a new numbering was filed as stale, and its copies must be known
    // among the statuses taken from now on.
    heard_.insert(status_key(status));
    newest_taken_ = seq;
    // A newer status closes the open one: a set-point answering that would come a cycle late. A
    // repeat of it is no newer, and leaves it open.
    open_.reset();
    const bool loop_active = signal.control_loop_active.load();
    // Statuses overtaken in one read (a burst, or this thread late): a control loop's set-point
    // already queued was computed before them, so it answers the first of them, not the newest, and
    // the newest is left to the set-point the loop computes from it. Answered with the newest, the
    // queued set-point would come as many cycles late as the burst was long; left queued behind a
    // newest not ready for commands, it would be replaced before any status took it.
    if (loop_active && missed > 0 && first_unanswered && buffer_.last_seq &&
        *first_unanswered - *buffer_.last_seq - 1 < missed && buffer_.depth < BUFFER_CAPACITY) {
        send_queued_motion(*first_unanswered);
    }
    const StatusBitfield bits = status.status_bits();
    newest_unready_ = !bits.ready_for_commands;
    if (!bits.ready_for_commands) {
        buffer_.last_seq = seq;
        // Handed all the same: the loop must see that the controller takes no commands now. The
        // set-points it draws meanwhile replace each other (take_motion), so none is left to go out late.
        signal.offer(status);
        publish();
        return;
    }
    if (bits.packet_rate != 0) KV_LOG(Level::Debug, kDriverTarget, "Robot status packet rate", {"rate", bits.packet_rate});
    if (missed > 0) stats.add(Stat::missed_status_cycles, missed);
    if (!loop_active && missed >= 1 && missed <= buffer_.drain_threshold) {
        const int room = std::max(0, BUFFER_CAPACITY - buffer_.depth - 1);
        const uint32_t n = std::min<uint32_t>(missed, static_cast<uint32_t>(room));
        if (n > 0) {
            KV_LOG(Level::Warn, kDriverTarget, "STMO cycles unanswered, refilling controller buffer", {"seq", seq},
                   {"outstanding", missed}, {"burst", n}, {"depth", buffer_.depth});
            for (uint32_t i = 0; i < n; ++i) {
                auto next = next_motion_command();
                if (!next) break;
                next->first.seq = seq - n + i;
                last_sent_command_ = next->first;
                prev_real_ = true;
                filler_cycles_ = 0;
                stats.add(Stat::catchup_commands);
                if (!send_motion("motion_command_catchup", std::move(next->first), std::move(next->second))) break;
            }
        }
    }
    if (buffer_.depth == BUFFER_CAPACITY) {
        stats.add(Stat::overflow_skips);
        KV_LOG(Level::Warn, kDriverTarget, "STMO controller buffer full, withholding", {"seq", seq});
        buffer_.last_seq = seq;
        publish();
        return;
    }
    if (auto next = next_motion_command()) {
        next->first.seq = seq;
        if (filler_cycles_ > 0)
            KV_LOG(Level::Debug, kDriverTarget, "STMO queue refilled", {"seq", seq}, {"filler_cycles", filler_cycles_},
                   {"starved_us", whole_us(buffer_.period) * filler_cycles_});
        last_sent_command_ = next->first;
        prev_real_ = true;
        filler_cycles_ = 0;
        if (next->first.last_command) KV_LOG(Level::Trace, kDriverTarget, "Last motion command sent");
        // Unsent, the set-point is queued again for the next status; this one is left unanswered.
        if (send_motion("motion_command", std::move(next->first), std::move(next->second))) signal.offer(status);
        publish();
        return;
    }
    if (!bits.command_received || loop_active || !last_sent_command_) {
        buffer_.last_seq = seq;
        signal.offer(status);
        // The loop's set-point computed from an earlier status may be a moment late (a slow
        // computation, the interpreter lock): it answers this one when it comes before the next.
        if (loop_active) {
            const bool heard = buffer_.last_status && buffer_.last_status->first == seq;
            open_ = OpenStatus{seq, heard ? buffer_.last_status->second : Clock::now()};
        }
        publish();
        return;
    }
    // Hold the last set-point so the controller's buffer does not run dry, in the form it was
    // commanded: a pose repeated as joint angles would send the robot somewhere else.
    MotionCommandPacket filler;
    filler.seq = seq;
    // After the set-point flagged last the trajectory is over: a hold with the flag clear would
    // be taken as more of it.
    filler.last_command = send_last_command_ || last_sent_command_->last_command;
    filler.joint_format = last_sent_command_->joint_format;
    filler.position = last_sent_command_->position;
    if (filler_cycles_ == 0)
        KV_LOG(Level::Debug, kDriverTarget, "STMO queue starved, holding setpoint", {"seq", seq}, {"prev_real", prev_real_},
               {"j1_held", text::list_item(filler.position[0])}, {"j1_actual", text::list_item(status.joints[0])},
               {"rail_held", text::list_item(filler.position[6])}, {"rail_actual", text::list_item(status.joints[6])});
    last_sent_command_ = filler;
    prev_real_ = false;
    ++filler_cycles_;
    if (send_retrying("motion_command_filler", filler, buffer_.runway(), false)) {
        buffer_.on_sent(seq, filler.last_command);
        signal.offer(status);
    }
    publish();
}

void StreamMotionContext::exit() {
    // What the driver sent before it asked the thread to end, and the thread had no turn to read
    // (disconnect right after a stop): a set-point still answers an open status, a Stop ends the
    // session; nothing is dropped without the word a stop gives.
    if (messages_ != nullptr) {
        while (auto m = messages_->try_recv()) {
            if (auto* motion = std::get_if<MotionMessage>(&*m)) {
                take_motion(*motion);
            } else if (std::holds_alternative<StopMessage>(*m)) {
                end_session();
            }
        }
    }
    drop_queued();
    if (protocol_version_ == 0) {
        KV_LOG(Level::Info, kDriverTarget, "StreamMotionContext exiting (never started)");
        return;
    }
    if (!stop_sent_) send_retrying("stop", StopPacket{}, kPacketWindow, false);
    KV_LOG(Level::Info, kDriverTarget, "StreamMotionContext exited");
}

bool wait_for_batch(const StmoHandle& handle, const Liveness& liveness) {
    const auto begin = Clock::now();
    while (!handle->is_set()) {
        // The thread's end settles every handle it still held; a set-up failure held none.
        if (liveness.ended.load()) break;
        const auto deadline = std::max(begin, liveness.last_heard()) + kSilenceLimit;
        if (Clock::now() >= deadline) break;
        handle->wait_until(deadline);
        // Ctrl-C ends the wait as it found the handle.
        if (InterruptScope::pending()) break;
    }
    return handle_is_set(handle);
}

// ---- The thread

void stream_motion_runtime(StartRecord start) {
    // However the thread ends, waiters on its batches must see it gone.
    struct EndMark {
        std::shared_ptr<Liveness> liveness;
        ~EndMark() { liveness->ended.store(true); }
    } end_mark{start.shared.liveness};
    if (start.config) configure_this_thread_print_failure(*start.config);
    if (start.shared.telemetry) start.shared.telemetry->on_start();
    // The context owns the socket from here on and closes it on every way out.
    auto ctx = std::make_unique<StreamMotionContext>(start.socket_fd, start.shared, std::move(start.packet_sender),
                                                     start.send_last_command, start.buffer_size_before_drain);
    ctx->enable_tx_error_reporting();
    using SetupError = GeneralThreadError<>;
    const auto fail = [&](SetupError::Variant what) {
        ctx.reset();
        KV_LOG(Level::Error, kDriverTarget, "Stream motion thread error", {"error", SetupError{what}.debug()});
        start.shared.errored->exchange(true);
    };
    // The poller makes its wake-up handle together with itself, so a failure there is the poller's.
    auto poller = Poller::create(64);
    if (!poller) return fail(SetupError::FailedToCreatePoll{});
    if (!poller->add(ctx->fd(), kSocketToken, Interest::Read, Trigger::Edge))
        return fail(SetupError::FailedSocketRegistry{});
    start.handle.set_poll_waker(poller->waker());
    if (!start.waker_handoff.send(poller->waker())) return fail(SetupError::ChannelSend{});
    ctx->take_messages_from(&start.message_receiver);
    KV_LOG(Level::Debug, kDriverTarget, "Stream motion thread started, entering context loop");

    while (!start.handle.is_stop_requested()) {
        auto events = poller->wait(std::nullopt);
        if (!events) {
            KV_LOG(Level::Error, kDriverTarget, "STMO poll error, breaking event loop", {"error", events.error().display()});
            break;
        }
        for (const PollEvent& ev : *events) {
            if (ev.token == Poller::kWakerToken) {
                ctx->handle_messages();
            } else if (ev.token == kSocketToken) {
                ctx->handle_socket();
            }
        }
    }
    ctx->exit();
    start.handle.clear_alive();
}

}  // namespace kelvane::stmo
