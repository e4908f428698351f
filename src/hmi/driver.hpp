// The HMI driver: the connection record, the connect handshake, disconnect, the sequence counter and the one
// send path of every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "common/ip_address.hpp"
#include "common/status_board.hpp"
#include "common/thread_util.hpp"
#include "hmi/errors.hpp"
#include "hmi/hmi_handle.hpp"
#include "hmi/proto/asg/asg_table.hpp"
#include "hmi/proto/wire.hpp"
#include "hmi/runner.hpp"

namespace kelvane::hmi {

inline constexpr uint16_t kHmiPort = 60008;
inline constexpr std::string_view kDriverTarget = "kelvane::hmi";

// The handshake's fixed messages: the all-zero INIT request, the reply it must get, and the second request.
Message init_request();
Message expected_init_reply();
Message second_handshake_request();

inline constexpr std::string_view kCommandControlCharacters = "Command text must not hold CR, LF or NUL";

// The joined payload of command texts: one 0x0D between consecutive texts.
Bytes join_command_texts(std::span<const std::string> texts);

// One controller's HMI connection owner. Not thread-safe for connect and disconnect: callers serialise (the
// Python binding does, with its borrow flags); sends may come from any thread.
class HmiDriver {
  public:
    explicit HmiDriver(IpAddress addr) : addr_(addr) {}
    // Releases a live connection: stop request, join (the runner drains within a bound).
    ~HmiDriver() = default;
    HmiDriver(const HmiDriver&) = delete;
    HmiDriver& operator=(const HmiDriver&) = delete;

    const IpAddress& addr() const { return addr_; }
    // The port is a parameter so tests can reach a fake controller; the driver uses kHmiPort. A connection
    // whose runner has ended counts as none: it is released and a new one made.
    std::expected<void, ConnectError> connect(double timeout_secs, std::optional<ThreadConfig> thread_config,
                                              uint16_t port = kHmiPort);
    // Stops the runner and waits for it; NotConnected without a connection.
    std::expected<void, HmiError> disconnect();

    // Any thread may ask these at any time, whatever call another thread is making.
    bool is_connected() const {
        return status_.read([](const auto* view) { return view != nullptr && view->alive(); });
    }
    bool has_connection_errored() const {
        return status_.read([](const auto* view) { return view != nullptr && view->has_errored(); });
    }

    // The value before an atomic increment that wraps at 256.
    uint8_t next_sequence() { return sequence_.fetch_add(1); }
    uint8_t sequence() const { return sequence_.load(); }

    // Encodes the request and hands it to the runner with a new handle; never waits for the network.
    std::expected<HmiHandleGeneric, HmiError> send_message(const Message& message);

    // Writes texts to the command port at `index`, joined into one request. A text holding CR, LF or NUL is
    // refused (Other), and so is a joined payload beyond 16 bits; neither takes a sequence number.
    std::expected<HmiHandle<void>, HmiError> write_command(uint16_t index, std::span<const std::string> texts);
    // "CLRALM" at index 0; does not wait.
    std::expected<HmiHandle<void>, HmiError> clear_alarms();

    // The registered ASG variables; connect assigns every one of them again after "CLRASG".
    asg::AsgTable& asg_table() { return asg_table_; }
    // Sends the "SETASG" text of a placed entry and waits up to `wait` for its answer; answered, the entry is
    // recorded in the table. Once the text is queued the block stays taken even when the wait fails.
    std::expected<std::shared_ptr<const asg::AsgEntry>, HmiError> send_asg_cmd(asg::AsgEntry placed,
                                                                             Duration wait);

  private:
    // Queues the "SETASG" text of an entry on the command port; does not wait.
    std::expected<HmiHandle<void>, HmiError> send_setasg(const asg::AsgEntry& entry);

    struct Connection {
        Sender<RunnerMessage> sender;
        std::shared_ptr<Waker> waker;
        std::shared_ptr<std::atomic<bool>> errored;
        // Declared last, so released first: stop request and join before the rest goes.
        ThreadHandle thread_handle;
    };

    // The live connection, or NotConnected (with an ERROR line when its runner has ended).
    std::expected<Connection*, HmiError> get_connection();
    std::expected<void, HmiError> handshake(Duration timeout);
    // Ends a connection record: the stop message, a wake-up, then the join.
    static void stop_and_join(Connection conn);

    // The connection record, taken out of the driver and out of what the status queries read.
    std::optional<Connection> take_connection();

    IpAddress addr_;
    std::optional<Connection> connection_;
    StatusBoard<std::monostate> status_;
    asg::AsgTable asg_table_;
    std::shared_ptr<HmiTelemetrySink> telemetry_;
    std::atomic<uint8_t> sequence_{0};
};

}  // namespace kelvane::hmi
