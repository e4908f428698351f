// StreamMotionDriver: one Stream Motion connection, its I/O thread, and the queues of received packets.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/interrupt.hpp"
#include "common/loan.hpp"
#include "common/ip_address.hpp"
#include "common/slot.hpp"
#include "common/status_board.hpp"
#include "common/thread_util.hpp"
#include "stmo/errors.hpp"
#include "stmo/limits.hpp"
#include "stmo/runtime.hpp"

namespace kelvane::stmo {

inline constexpr uint16_t kControllerPort = 60015;

using StmoStatsValues = std::array<uint64_t, static_cast<size_t>(Stat::count_)>;

class StreamMotionDriver {
  public:
    StreamMotionDriver(IpAddress addr, uint8_t buffer_size_before_drain, bool send_last_command);
    ~StreamMotionDriver();
    StreamMotionDriver(const StreamMotionDriver&) = delete;
    StreamMotionDriver& operator=(const StreamMotionDriver&) = delete;

    std::expected<void, StreamMotionError> connect(std::optional<ThreadConfig> config);
    std::expected<void, StreamMotionError> start(Duration timeout);
    void stop();
    void disconnect();

    // The status queries: any thread may ask them at any time, whatever call another thread is making.
    bool is_connected() const;
    bool is_started() const;
    bool has_connection_errored() const;
    const std::string& remote_addr() const { return addr_text_; }
    uint8_t buffer_size_before_drain() const { return buffer_size_before_drain_; }
    uint16_t local_port() const { return conn_ ? conn_->local_port : 0; }

    void refresh();
    std::vector<RobotStatusPacket> pull_states();
    std::vector<CommandPositionResponsePacket> pull_command_positions();
    std::expected<StmoHandle, StreamMotionError> command_motion(std::vector<MotionCommandPacket> motions);
    std::expected<void, StreamMotionError> command_motion_single(MotionCommandPacket motion);
    // These two wait between looks at what came in; with a loan, the driver is lent while they sleep, so other
    // calls (a control loop's cycle, a disconnect) run meanwhile.
    // The oldest command position, or none at the time-out; NotConnected without a connection, or once the
    // connection the wait began on is gone.
    std::expected<std::optional<CommandPositionResponsePacket>, StreamMotionError> wait_for_command_position(
        Duration timeout, Loan* loan = nullptr);
    std::expected<JointMovementLimits, StreamMotionError> fetch_movement_limits(uint8_t extra_axis,
                                                                                Loan* loan = nullptr);
    StmoStatsValues stats() const;
    // The current connection's liveness record; null without a connection.
    std::shared_ptr<const Liveness> liveness() const { return conn_ ? conn_->shared.liveness : nullptr; }
    // Observer handed to the I/O thread of every later connect; no Python operation installs one.
    void set_telemetry(std::shared_ptr<StmoTelemetrySink> sink) { telemetry_ = std::move(sink); }

    // Control loop support.
    std::expected<void, StreamMotionError> enter_control_loop();
    void exit_control_loop();
    std::expected<void, StreamMotionError> control_send(MotionCommandPacket motion);
    // The connection's status signal while the control loop is active; NotConnected / NotStarted otherwise.
    std::expected<std::shared_ptr<StatusSignal>, StreamMotionError> active_status_signal() const;
    // refresh(), then the status the I/O thread offers (the one it answered or left open last) if it
    // was not given before and came after the last start (the others stay queued); none otherwise.
    std::optional<RobotStatusPacket> take_offered_status();

  private:
    struct Connection {
        Connection(Sender<ToThreadMessage> s, PacketReceiver r)
            : message_sender(std::move(s)), packet_receiver(std::move(r)) {}
        ThreadHandle thread_handle = ThreadHandle::create();
        Sender<ToThreadMessage> message_sender;
        PacketReceiver packet_receiver;
        Shared shared;
        bool started = false;
        uint16_t local_port = 0;
        uint64_t motions_sent = 0;  // motion messages put on the channel
        uint64_t starts = 0;        // start() calls, which number their Start messages
        ~Connection() { thread_handle.join(); }
    };

    void send_packet(ToThreadMessage message);
    void store(RxPackets packet);

    struct Published {
        std::shared_ptr<const SharedStats> stats;
        bool started = false;
    };

    IpAddress addr_;
    std::string addr_text_;
    // What the status queries read, beside whatever call another thread is making.
    StatusBoard<Published> status_;
    uint8_t buffer_size_before_drain_;
    bool send_last_command_;
    std::unique_ptr<Connection> conn_;
    std::deque<RobotStatusPacket> statuses_;
    // Statuses stored so far, and that count when the last start began: arrival order, which
    // sequence numbers cannot give (they wrap and restart).
    uint64_t statuses_stored_ = 0;
    uint64_t session_stored_at_ = 0;
    // The number of the thread's offer take_offered_status last gave.
    uint64_t offer_taken_ = 0;
    // The number of the status take_offered_status last gave in this session: what the control
    // loop's next set-point is taken to be computed from.
    std::optional<uint32_t> last_taken_seq_;
    std::deque<CommandPositionResponsePacket> command_positions_;
    std::deque<ThresholdTableResponsePacket> threshold_tables_;
    std::optional<JointMovementLimits> limits_cache_;
    std::shared_ptr<StmoTelemetrySink> telemetry_;
};

}  // namespace kelvane::stmo
