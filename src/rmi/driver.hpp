// The RMI driver: connection life (handshake on port 16001, runner start, disconnect, drop) and the send
// path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/channel.hpp"
#include "common/interrupt.hpp"
#include "common/loan.hpp"
#include "common/status_board.hpp"
#include "common/thread_util.hpp"
#include "rmi/config.hpp"
#include "rmi/errors.hpp"
#include "rmi/handle_state.hpp"
#include "rmi/packets.hpp"
#include "rmi/runner.hpp"

namespace kelvane::rmi {

inline constexpr uint16_t kHandshakePort = 16001;

// The packet model as the runner reads it.
struct RmiPackets {
    using Send = SendPacket;
    using Reply = ResponsePacket;
    // A line that does not read as a reply still names what a reply with its family key, packet name and
    // number would name.
    static std::expected<ResponsePacket, UnreadReply> decode_reply(std::string_view line);
    // An instruction reply names its instruction by number, as does a system fault with a number other than
    // 0 (which no request carries); other replies name the request by their packet name; a terminate notice,
    // or a system fault numbered 0, is a notice for the oldest request.
    static ReplyTarget target_of(const ResponsePacket& reply);
    // Puts `number` into an instruction's line and packet.
    static void renumber(std::string& line, SendPacket& packet, uint32_t number);
};

using RmiRunner = Runner<RmiPackets>;
using RmiRunnerMessage = RmiRunner::Message;
using RmiResponseHandle = RmiHandleGeneric<ResponsePacket>;
using RmiTelemetrySink = TelemetrySink<SendPacket, ResponsePacket>;

// Each of the first two waits of send_full_reset ends at the latest after this: a controller that keeps the
// connection open and never answers must not hold the caller without end.
inline constexpr Duration kFullResetWaitLimit{10, 0};

// One RMI connection's owner. Not thread-safe: callers serialise (the Python binding does, with its borrows),
// except for the status queries, which any thread may call at any time. The runner thread shares only
// atomics and the channel with it.
class RmiDriver {
  public:
    explicit RmiDriver(RmiDriverConfig config) : config_(std::move(config)) {}
    // The same as releasing the connection: stop request, wake, join. No "FRC_Disconnect" is sent.
    ~RmiDriver() = default;
    RmiDriver(const RmiDriver&) = delete;
    RmiDriver& operator=(const RmiDriver&) = delete;

    const RmiDriverConfig& config() const { return config_; }

    // The handshake on the calling thread, then the runner on the data port the controller named.
    std::expected<FrcConnectResponse, RmiError> connect(
        std::optional<ThreadConfig> thread_config = std::nullopt);
    // Queues "FRC_Disconnect" ahead of the waiting lines, then stops and joins the runner. The driver is
    // without a connection afterwards, whatever the result. The handle is settled when the runner ends.
    std::expected<RmiResponseHandle, RmiError> disconnect();

    // A record whose runner still serves; logs an ERROR line the first time it finds the runner ended.
    bool is_connected() const;
    bool has_connection_errored() const;
    // (major, minor) as the controller reported them at connect, while a connection record exists.
    std::optional<std::pair<uint8_t, uint8_t>> version() const;

    // Numbers instructions, checks the feature gates, frames the line and hands it to the runner; never waits
    // for the network. A request refused here takes no handle and no number: the controller refuses an
    // instruction whose number skips one. A send that finds the runner ended, or ending, fails as
    // disconnected.
    std::expected<RmiResponseHandle, RmiError> send_generic(SendPacket packet);
    // "FRC_Reset", "FRC_Abort", "FRC_Reset", each queued once the one before is settled (or its wait reached
    // `wait_limit`); the handle of the last one.
    // With a loan, it is lent while each reply is waited for, so a disconnect meanwhile ends the sequence.
    std::expected<RmiResponseHandle, RmiError> send_full_reset(Duration wait_limit = kFullResetWaitLimit,
                                                               Loan* loan = nullptr);

    // An observer of the connection's traffic, handed to the runner at the next connect.
    void set_telemetry(std::shared_ptr<RmiTelemetrySink> sink) { telemetry_ = std::move(sink); }

  private:
    struct Connection {
        Sender<RmiRunnerMessage> sender;
        std::shared_ptr<std::atomic<bool>> errored;
        // The last instruction number taken, 0 at connect; shared with the runner, which moves it on when it
        // gives numbers again that never reached the wire.
        std::shared_ptr<std::atomic<uint32_t>> sequence_counter;
        // Set by the first call that finds the runner ended, which logs the end; later calls log nothing,
        // so a program that polls while it waits to reconnect does not flood the log.
        std::shared_ptr<std::atomic<bool>> end_logged;
        uint8_t robot_major = 0;
        uint8_t robot_minor = 0;
        // Declared last, so released first: stop, wake and join before the channel goes.
        ThreadHandle thread_handle;
    };

    // The record while its runner still serves; else null (the error is always RmiError::Disconnected), with
    // an ERROR line the first time a record is found whose runner has ended.
    const Connection* get_connection() const;
    // The ERROR line of a connection whose runner has ended, once per connection.
    void log_end_once(std::atomic<bool>& logged) const;
    Connection* get_connection() { return const_cast<Connection*>(std::as_const(*this).get_connection()); }

    struct Version {
        uint8_t major = 0;
        uint8_t minor = 0;
        std::shared_ptr<std::atomic<bool>> end_logged;  // the connection record's
    };

    RmiDriverConfig config_;
    std::optional<Connection> connection_;
    // What the status queries read, beside whatever call another thread is making.
    StatusBoard<Version> status_;
    std::shared_ptr<RmiTelemetrySink> telemetry_;
};

}  // namespace kelvane::rmi
