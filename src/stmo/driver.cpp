// StreamMotionDriver: socket set-up, the I/O thread's start and stop, and the Python-facing operations.
#include "stmo/driver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/interrupt.hpp"
#include "common/io_thread.hpp"
#include "common/logging.hpp"

namespace kelvane::stmo {

namespace {

using namespace std::chrono_literals;
using log::Level;

constexpr size_t kMaxStatuses = 50;
constexpr size_t kMaxCommandPositions = 10;
constexpr size_t kMaxThresholdTables = 25;
// What waits for the driver is bounded by what the driver keeps.
static_assert(kInboxBounds[0] == kMaxStatuses && kInboxBounds[1] == kMaxCommandPositions &&
              kInboxBounds[2] == kMaxThresholdTables);

template <class T>
void trim(std::deque<T>& q, size_t bound) {
    while (q.size() > bound) q.pop_front();
}

std::chrono::nanoseconds to_nanos(Duration d) {
    return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

// One probe: a socket of `type` bound to the wildcard of `family` on `port`, listening for TCP.
bool probe(int family, int type, uint16_t port) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof(sockaddr_in);
    }
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (ok) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
    ::close(fd);
    return ok;
}

uint16_t choose_local_port() {
    for (uint16_t p = 57000; p <= 59999; ++p) {
        if (probe(AF_INET6, SOCK_STREAM, p) && probe(AF_INET, SOCK_STREAM, p) && probe(AF_INET6, SOCK_DGRAM, p) &&
            probe(AF_INET, SOCK_DGRAM, p))
            return p;
    }
    return 60000;
}

std::expected<int, StreamMotionError> open_socket(const IpAddress& addr, uint16_t port) {
    // The socket is IPv4 only. An IPv6 address is refused in words that say so, not with the system's
    // "Address family not supported" from the connect.
    if (addr.family() == IpAddress::Family::V6)
        return std::unexpected(StreamMotionError::from_io(IoError::invalid_input(
            "Stream Motion takes IPv4 controller addresses only, not the IPv6 address " + addr.to_string())));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(StreamMotionError::from_io(IoError::last_os_error()));
    const auto fail = [fd] {
        IoError e = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(StreamMotionError::from_io(std::move(e)));
    };
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail();
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(kControllerPort);
    const auto bytes = addr.bytes();
    std::memcpy(&remote.sin_addr, bytes.data(), sizeof remote.sin_addr);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    return fd;
}

}  // namespace

StreamMotionDriver::StreamMotionDriver(IpAddress addr, uint8_t buffer_size_before_drain, bool send_last_command)
    : addr_(addr),
      addr_text_(addr.to_string()),
      buffer_size_before_drain_(ControllerBuffer::clamp_threshold(buffer_size_before_drain)),
      send_last_command_(send_last_command) {}

StreamMotionDriver::~StreamMotionDriver() { disconnect(); }

bool StreamMotionDriver::is_connected() const {
    return status_.read([](const auto* view) { return view != nullptr && view->alive(); });
}

bool StreamMotionDriver::is_started() const {
    return status_.read([](const auto* view) { return view != nullptr && view->extra.started; });
}

bool StreamMotionDriver::has_connection_errored() const {
    return status_.read([](const auto* view) { return view != nullptr && view->has_errored(); });
}

std::expected<void, StreamMotionError> StreamMotionDriver::connect(std::optional<ThreadConfig> config) {
    KV_LOG(Level::Info, kDriverTarget, "Attempting to connect StreamMotionDriver", {"addr", addr_text_});
    if (is_connected()) return {};
    const uint16_t port = choose_local_port();
    auto fd = open_socket(addr_, port);
    if (!fd) return std::unexpected(fd.error());

    auto [message_sender, message_receiver] = make_channel<ToThreadMessage>();
    auto [packet_sender, packet_receiver] = make_packet_channel();
    auto [waker_sender, waker_receiver] = make_channel<std::shared_ptr<Waker>>();
    auto conn = std::make_unique<Connection>(std::move(message_sender), std::move(packet_receiver));
    conn->local_port = port;
    conn->shared.telemetry = telemetry_;
    StartRecord start{conn->thread_handle.to_pass_in(), config, std::move(packet_sender), std::move(message_receiver),
                      std::move(waker_sender), conn->shared, *fd, send_last_command_, buffer_size_before_drain_};
    auto thread = spawn_io_thread("fanuc-stmo-runner",
                                  [s = std::make_shared<StartRecord>(std::move(start))]() mutable {
                                      // However the thread ends, a disconnect waiting for it sees it gone.
                                      const ClearAliveOnExit alive(s->handle);
                                      stream_motion_runtime(std::move(*s));
                                  });
    if (!thread) {
        ::close(*fd);
        return std::unexpected(StreamMotionError(thread.error()));
    }
    auto waker = waker_receiver.recv();
    if (!waker) {
        thread->detach();
        return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    }
    conn->thread_handle.set_poll_waker(std::move(*waker));
    conn->thread_handle.set_handle(std::move(*thread));
    status_.publish({conn->thread_handle.to_pass_in(), conn->shared.errored, Published{conn->shared.stats, false}});
    conn_ = std::move(conn);  // the previous connection, if any, is joined here
    offer_taken_ = 0;         // the new thread numbers its offers afresh
    KV_LOG(Level::Info, kDriverTarget, "StreamMotionDriver connected", {"addr", addr_text_});
    return {};
}

void StreamMotionDriver::send_packet(ToThreadMessage message) {
    if (!conn_) return;
    const bool motion = std::holds_alternative<MotionMessage>(message);
    if (!conn_->message_sender.send(std::move(message)))
        KV_LOG(Level::Error, kDriverTarget, "Error sending packet to thread", {"error", "sending on a closed channel"});
    else if (motion)
        ++conn_->motions_sent;
    (void)conn_->thread_handle.wake();
}

void StreamMotionDriver::store(RxPackets packet) {
    if (auto* s = std::get_if<RobotStatusPacket>(&packet)) {
        statuses_.push_back(*s);
        ++statuses_stored_;
    } else if (auto* c = std::get_if<CommandPositionResponsePacket>(&packet)) {
        command_positions_.push_back(*c);
    } else if (auto* t = std::get_if<ThresholdTableResponsePacket>(&packet)) {
        threshold_tables_.push_back(*t);
    }
}

void StreamMotionDriver::refresh() {
    if (!conn_) return;
    while (auto p = conn_->packet_receiver.try_recv()) store(std::move(*p));
    trim(statuses_, kMaxStatuses);
    trim(command_positions_, kMaxCommandPositions);
    trim(threshold_tables_, kMaxThresholdTables);
}

std::expected<void, StreamMotionError> StreamMotionDriver::start(Duration timeout) {
    const auto begin = Clock::now();
    const auto limit = to_nanos(timeout);
    if (!conn_) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    // The new session starts from its own statuses: the robot may have been moved since the ones
    // already here, which stay for pull_states but are no longer the newest for a control loop.
    refresh();
    session_stored_at_ = statuses_stored_;
    last_taken_seq_.reset();
    std::atomic<uint64_t>& starting = *conn_->shared.starting;
    const uint64_t number = ++conn_->starts;
    starting.store(number);
    const struct Done {
        std::atomic<uint64_t>& waiting_for;
        ~Done() { waiting_for.store(0); }
    } done{starting};
    send_packet(StartMessage{number});
    for (;;) {
        if (InterruptScope::pending()) return std::unexpected(StreamMotionError(StreamMotionError::Timeout{}));
        const auto elapsed = Clock::now() - begin;
        if (elapsed >= limit) {
            KV_LOG(Level::Error, kDriverTarget, "STMO start timed out waiting for version response",
                   {"timeout_secs", text::list_item(timeout.as_seconds())});
            return std::unexpected(StreamMotionError(StreamMotionError::Timeout{}));
        }
        auto p = conn_->packet_receiver.recv_timeout(limit - elapsed);
        if (!p) {
            if (p.error() == RecvTimeoutError::Disconnected) std::this_thread::sleep_for(1ms);
            continue;
        }
        // A status here now was read before the start went out (the thread drops those after it):
        // the old session's, kept to pull like those stored above, and no newer than the session.
        if (std::holds_alternative<RobotStatusPacket>(*p)) {
            store(std::move(*p));
            session_stored_at_ = statuses_stored_;
            continue;
        }
        if (std::holds_alternative<VersionNumberResponsePacket>(*p)) {
            conn_->started = true;
            status_.update([](Published& p) { p.started = true; });
            KV_LOG(Level::Info, kDriverTarget, "StreamMotionDriver started", {"addr", addr_text_});
            return {};
        }
    }
}

void StreamMotionDriver::stop() {
    send_packet(StopMessage{});
    refresh();
}

void StreamMotionDriver::disconnect() {
    std::unique_ptr<Connection> conn = std::move(conn_);
    if (conn) {
        status_.withdraw();
        // Waiters on the connection's batches see it gone as soon as their batches are dropped, and every
        // control loop waiting for a status looks again now rather than at its next slice.
        conn->shared.liveness->ended.store(true);
        conn->shared.signal->notify_all();
        KV_LOG(Level::Info, kDriverTarget, "StreamMotionDriver disconnecting", {"addr", addr_text_});
        conn->message_sender.send(StopMessage{});  // a thread that has ended is no error here
        (void)conn->thread_handle.wake();
        conn->thread_handle.join();
        KV_LOG(Level::Info, kDriverTarget, "StreamMotionDriver disconnected", {"addr", addr_text_});
        conn.reset();
    }
    statuses_.clear();
    command_positions_.clear();
    threshold_tables_.clear();
}

std::vector<RobotStatusPacket> StreamMotionDriver::pull_states() {
    refresh();
    std::vector<RobotStatusPacket> out(statuses_.begin(), statuses_.end());
    statuses_.clear();
    return out;
}

std::vector<CommandPositionResponsePacket> StreamMotionDriver::pull_command_positions() {
    refresh();
    std::vector<CommandPositionResponsePacket> out(command_positions_.begin(), command_positions_.end());
    command_positions_.clear();
    return out;
}

std::expected<StmoHandle, StreamMotionError> StreamMotionDriver::command_motion(std::vector<MotionCommandPacket> motions) {
    if (!conn_) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    if (!conn_->started) return std::unexpected(StreamMotionError(StreamMotionError::NotStarted{}));
    StmoHandle handle = make_handle();
    if (motions.empty()) {
        handle->settle_value({});
        return handle;
    }
    std::reverse(motions.begin(), motions.end());
    send_packet(MotionMessage{MaybeMany{std::move(motions)}, BatchHandle(handle)});
    refresh();
    return handle;
}

std::expected<void, StreamMotionError> StreamMotionDriver::command_motion_single(MotionCommandPacket motion) {
    if (!conn_) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    if (!conn_->started) return std::unexpected(StreamMotionError(StreamMotionError::NotStarted{}));
    send_packet(MotionMessage{MaybeMany{std::move(motion)}, BatchHandle{}});
    refresh();
    return {};
}

std::expected<std::optional<CommandPositionResponsePacket>, StreamMotionError>
StreamMotionDriver::wait_for_command_position(Duration timeout, Loan* loan) {
    const auto begin = Clock::now();
    const auto limit = to_nanos(timeout);
    const auto gone = [] { return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{})); };
    if (!conn_) return gone();
    // A disconnect (or a reconnect) by another thread while the driver is lent ends the wait: no answer
    // can come on the connection it began on, and a time-out would not tell the caller so.
    const auto began_on = conn_->shared.signal;
    for (;;) {
        if (Clock::now() - begin >= limit) return std::nullopt;
        refresh();
        if (!command_positions_.empty()) {
            CommandPositionResponsePacket c = command_positions_.front();
            command_positions_.pop_front();
            return c;
        }
        bool slept = true;
        if (!while_lent(loan, [&] { slept = sleep_unless_interrupted(1ms); }) || !slept) return std::nullopt;
        if (!conn_ || conn_->shared.signal != began_on) return gone();
    }
}

std::expected<JointMovementLimits, StreamMotionError> StreamMotionDriver::fetch_movement_limits(uint8_t extra_axis,
                                                                                            Loan* loan) {
    if (!is_connected()) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    if (!conn_->started) return std::unexpected(StreamMotionError(StreamMotionError::NotStarted{}));
    if (limits_cache_) return *limits_cache_;
    // Kept alive so that no later connection can pass for it: one made by another thread while the driver is
    // lent would mix its answers (and its unstarted state) into these.
    const auto began_on = conn_->shared.signal;
    if (extra_axis > 3) return std::unexpected(StreamMotionError(JointDataSizeError{9}));
    const uint32_t n = 6u + extra_axis;
    std::array<std::array<bool, 3>, 9> marks{};
    JointMovementLimits result;
    auto requested = Clock::now() - 50ms;
    // A controller that stops answering would keep this call, and the interpreter, for ever.
    auto last_answer = Clock::now();
    const auto complete = [&] {
        for (uint32_t a = 0; a < n; ++a)
            for (bool m : marks[a])
                if (!m) return false;
        return true;
    };
    const auto take_answers = [&] {
        refresh();
        while (!threshold_tables_.empty()) {
            const ThresholdTableResponsePacket t = threshold_tables_.front();
            threshold_tables_.pop_front();
            KV_LOG(Level::Debug, kDriverTarget, "Received movement limit", {"axis", t.axis_number},
                   {"limit_type", t.limit_type}, {"vmax", t.vmax});
            if (t.limit_type > 2 || t.axis_number < 1 || t.axis_number > n || marks[t.axis_number - 1][t.limit_type])
                continue;
            result.accept(t);
            marks[t.axis_number - 1][t.limit_type] = true;
            last_answer = Clock::now();
        }
    };
    // Answers that are waiting count before the silence is judged.
    const auto silent = [&] {
        if (Clock::now() - last_answer < kSilenceLimit) return false;
        take_answers();
        return !complete() && Clock::now() - last_answer >= kSilenceLimit;
    };
    const auto timed_out = [] { return std::unexpected(StreamMotionError(StreamMotionError::Timeout{})); };
    // Sleeps with the driver lent. An error ends the call: interrupted, or the connection gone meanwhile.
    const auto pause = [&](std::chrono::milliseconds d) -> std::optional<StreamMotionError> {
        bool slept = true;
        if (!while_lent(loan, [&] { slept = sleep_unless_interrupted(d); }) || !slept)
            return StreamMotionError(StreamMotionError::Timeout{});
        if (!is_connected() || conn_->shared.signal != began_on)
            return StreamMotionError(StreamMotionError::NotConnected{});
        return std::nullopt;
    };
    for (;;) {
        if (complete()) {
            if (!is_connected()) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
            limits_cache_ = result;
            return result;
        }
        if (!is_connected()) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
        if (Clock::now() - requested >= 48ms) {
            for (uint32_t a = 1; a <= n; ++a)
                for (uint32_t t = 0; t < 3; ++t)
                    if (!marks[a - 1][t]) {
                        if (silent()) return timed_out();
                        send_packet(ThresholdTableMessage{a, t});
                        if (auto stop = pause(24ms)) return std::unexpected(std::move(*stop));
                    }
            requested = Clock::now();
        }
        take_answers();
        if (silent()) return timed_out();
        if (auto stop = pause(25ms)) return std::unexpected(std::move(*stop));
    }
}

StmoStatsValues StreamMotionDriver::stats() const {
    StmoStatsValues out{};
    const auto stats = status_.read([](const auto* view) { return view ? view->extra.stats : nullptr; });
    if (!stats) return out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = stats->get(static_cast<Stat>(i));
    out[static_cast<size_t>(Stat::buffer_depth)] &= 0xFF;
    return out;
}

std::expected<void, StreamMotionError> StreamMotionDriver::enter_control_loop() {
    if (!conn_) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    conn_->shared.signal->control_loop_active.exchange(true);
    return {};
}

void StreamMotionDriver::exit_control_loop() {
    if (conn_) conn_->shared.signal->control_loop_active.store(false);
}

std::expected<void, StreamMotionError> StreamMotionDriver::control_send(MotionCommandPacket motion) {
    if (!conn_) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    if (!conn_->shared.signal->control_loop_active.load() || !conn_->started)
        return std::unexpected(StreamMotionError(StreamMotionError::NotStarted{}));
    send_packet(MotionMessage{MaybeMany{std::move(motion)}, BatchHandle{}, last_taken_seq_});
    refresh();
    return {};
}

std::expected<std::shared_ptr<StatusSignal>, StreamMotionError> StreamMotionDriver::active_status_signal() const {
    if (!conn_) return std::unexpected(StreamMotionError(StreamMotionError::NotConnected{}));
    if (!conn_->shared.signal->control_loop_active.load())
        return std::unexpected(StreamMotionError(StreamMotionError::NotStarted{}));
    return conn_->shared.signal;
}

// Only the status the I/O thread offers, the one it answered or left open last, and each offer once:
// a status it does not answer (a repeat, one older than the last answered, one withheld) would
// draw a set-point that no status takes, and from then on every set-point would answer a status
// that much later, with the one flagged last still queued at the stop. Going back to an older
// status would do the same.
//
// A status comes only once the I/O thread has taken in every set-point sent before: one sent while
// that status was being answered then answers it (it is still open) before the loop goes on, so a
// loop that stops right after its last wait has its last set-point on the wire.
std::optional<RobotStatusPacket> StreamMotionDriver::take_offered_status() {
    refresh();
    if (!conn_) return std::nullopt;
    const StatusSignal& signal = *conn_->shared.signal;
    if (signal.motions_taken.load() < conn_->motions_sent) return std::nullopt;
    // Read after the refresh: the thread offers a status before it hands it over, so an offer of
    // one not stored yet is followed by the status and a wake-up.
    const StatusSignal::Offer offer = signal.offered();
    if (!offer.seq || offer.number == offer_taken_) return std::nullopt;
    // Among this session's statuses, newest first: a repeat stored later is the same datagram. Known
    // by its time stamp too: one of an earlier numbering with the same number is another status.
    const size_t session =
        static_cast<size_t>(std::min<uint64_t>(statuses_stored_ - session_stored_at_, statuses_.size()));
    for (size_t back = 1; back <= session; ++back) {
        const auto it = statuses_.end() - static_cast<std::ptrdiff_t>(back);
        if (it->seq != *offer.seq || it->time_stamp != offer.time_stamp) continue;
        RobotStatusPacket s = *it;
        statuses_.erase(it);
        offer_taken_ = offer.number;
        last_taken_seq_ = s.seq;
        return s;
    }
    return std::nullopt;
}

}  // namespace kelvane::stmo
