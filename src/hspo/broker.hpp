// The process-wide HSPO broker: one UDP socket and one thread that decodes datagrams, routes
// them by source address to the registered receivers, runs their stream clocks and queues
// the packets; plus the receivers' shared state and the global broker slot.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.hpp"
#include "common/ip_address.hpp"
#include "common/slot.hpp"
#include "common/thread_util.hpp"
#include "hspo/packets.hpp"
#include "hspo/stream_clock.hpp"

namespace kelvane::hspo {

inline constexpr std::string_view kLogTarget = "kelvane::hspo";
inline constexpr std::string_view kNotInitializedText =
    "HSPO server not initialized. Please initialize the server before creating a driver.";

// A local socket address: "a.b.c.d:port" or "[v6%scope]:port", no host names.
struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string text;  // the address as written back ("127.0.0.1:9000", "[::1]:9000")
    int family() const { return storage.ss_family; }
};
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

using HspoTelemetry = TelemetrySink<Packet, Packet>;

// What a receiver and its channels share with the broker: the three queues, their clocks and
// the connected flag. Held by shared_ptr from the Python side; the broker keeps only a weak
// reference to it, so the registration ends once the last receiving object is gone.
struct ReceiverState {
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DropOldestQueue<TcpCartesianPositionPacket>> tcp;
    std::shared_ptr<DropOldestQueue<JointAnglesPacket>> joint;
    std::shared_ptr<DropOldestQueue<VariablesPacket>> var;
    std::array<std::shared_ptr<StreamClock>, 3> clocks;  // by kind: 0 TCP pose, 1 joints, 2 variables
    IpAddress ip;

    ReceiverState(IpAddress address, size_t capacity);
};

// Tells a receiver's constructor that its registration was taken in by the broker thread, or
// dropped without it (the thread has gone). Moving hands the duty on; the last holder that never
// admitted reports the drop.
class Admission {
  public:
    using Signal = Slot<bool, std::monostate>;
    Admission() : signal_(std::make_shared<Signal>()) {}
    Admission(Admission&& o) noexcept : signal_(std::move(o.signal_)) {}
    Admission& operator=(Admission&& o) noexcept {
        if (this != &o) {
            drop();
            signal_ = std::move(o.signal_);
        }
        return *this;
    }
    ~Admission() { drop(); }
    void admit() {
        if (signal_) signal_->settle_value(true);
        signal_.reset();
    }
    const std::shared_ptr<Signal>& signal() const { return signal_; }

  private:
    void drop() {
        if (signal_) signal_->settle_value(false);
        signal_.reset();
    }
    std::shared_ptr<Signal> signal_;
};

// One registration as the broker thread holds it.
struct RobotSender {
    std::chrono::nanoseconds connection_timeout{};
    std::optional<std::chrono::steady_clock::time_point> last_receive;
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<DropOldestQueue<TcpCartesianPositionPacket>> tcp;
    std::shared_ptr<DropOldestQueue<JointAnglesPacket>> joint;
    std::shared_ptr<DropOldestQueue<VariablesPacket>> var;
    std::array<std::shared_ptr<StreamClock>, 3> clocks;
    std::shared_ptr<HspoTelemetry> telemetry;
    IpAddress ip;
    std::weak_ptr<ReceiverState> owner;
    Admission admission;
    // Packets a full queue discarded and not yet reported, by kind, and when the first of them went.
    struct Discards {
        uint64_t count = 0;
        std::chrono::steady_clock::time_point since{};
    };
    std::array<Discards, 3> discards{};

    static RobotSender for_receiver(const std::shared_ptr<ReceiverState>& state, Duration connection_timeout);

    // Runs the stream clock of `kind`; none drops the packet.
    std::optional<StreamClock::Stamp> accept_packet(size_t kind, uint32_t index, uint32_t clock, uint64_t host_us,
                                                    uint32_t tag = 0);
    // Closes the queues: waiting consumers return, nothing more arrives.
    void close_queues();
};

using BrokerThreadError = GeneralThreadError<>;

class HspoBroker {
  public:
    // Starts the "hspo_server" thread and waits for its set-up. The error means the thread could
    // not be started or its set-up failed (the thread logs why); it holds the text of a failed
    // bind, empty otherwise.
    static std::expected<std::unique_ptr<HspoBroker>, std::string> create(const SocketAddr& addr,
                                                                         std::optional<ThreadConfig> config);
    ~HspoBroker();
    HspoBroker(const HspoBroker&) = delete;
    HspoBroker& operator=(const HspoBroker&) = delete;

    // Hands a registration to the thread and wakes it; false when the thread has gone.
    bool add_robot(RobotSender record, size_t buffer_size);
    bool has_errored() const { return errored_->load(); }
    // Sets the stop flag, wakes the thread and joins or detaches it.
    void shut_down(bool wait_for_thread);
    // Settled once the thread has ended and let its socket go.
    const std::shared_ptr<Slot<std::monostate, std::monostate>>& finished() const { return finished_; }

  private:
    struct Shared;
    HspoBroker() = default;

    std::optional<Sender<RobotSender>> registrations_;
    std::shared_ptr<Waker> waker_;
    std::shared_ptr<std::atomic<bool>> errored_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended_cleanly_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Slot<std::monostate, std::monostate>> finished_ =
        std::make_shared<Slot<std::monostate, std::monostate>>();
    std::thread thread_;
};

// ---- The global broker slot. Every call takes its one mutex.

struct InitError {
    enum Kind : uint8_t { InvalidAddress, NotInitialized, BindFailed };
    Kind kind;
    std::string text;  // BindFailed: "Failed to bind socket to {addr}: {system error text}"
    bool operator==(Kind k) const { return kind == k; }
};

// Starts the broker on `listen_on` unless one runs already (then nothing happens).
std::expected<void, InitError> initialize_broker(std::string_view listen_on, std::optional<ThreadConfig> config);
// Stops and removes the broker, if any.
void destroy_broker(bool wait_for_thread);
bool has_broker_errored();
// Registers a receiver for `ip` with the running broker and returns once the broker thread has
// taken it in; null when none runs.
std::shared_ptr<ReceiverState> register_receiver(const IpAddress& ip, size_t buffer_size, Duration connection_timeout);

}  // namespace kelvane::hspo
