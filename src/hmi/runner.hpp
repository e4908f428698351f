// The HMI runner thread: owns the TCP connection, writes requests in order, frames replies and settles handles
// by sequence byte.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/io_thread.hpp"
#include "common/poller.hpp"
#include "common/socket.hpp"
#include "common/stray_count.hpp"
#include "common/thread_util.hpp"
#include "hmi/errors.hpp"
#include "hmi/hmi_handle.hpp"
#include "hmi/proto/wire.hpp"

namespace kelvane::hmi {

using HmiTelemetrySink = TelemetrySink<Message, Message>;

// What the driver sends the runner: a request to write, or the order to end now.
struct RunnerMessage {
    struct Request {
        Bytes bytes;
        Message message;  // for the telemetry observer
        HmiHandleGeneric handle;
        uint8_t seq = 0;
    };
    struct Stop {};
    std::variant<Request, Stop> v;
};

// What starting a connection can fail with: the system error of the connection attempt or the thread spawn
// (raised as the matching OSError subclass), or an HmiError.
using ConnectError = std::variant<IoError, HmiError>;

namespace runner_detail {
inline constexpr std::chrono::milliseconds kPollLimit{96};
inline constexpr std::size_t kReadBytes = 2048;
inline constexpr std::size_t kMaxEvents = 64;
// Reads per pass: a peer that never stops sending must not hold off the write queue and the stop checks.
inline constexpr std::size_t kReadsPerPass = 8;
// Messages handed to one send call; the rest go in the next call of the same write step.
inline constexpr std::size_t kMaxMessagesPerSend = 64;
inline constexpr uint64_t kStreamToken = 0;
// How long a stop request without a stop message may wait for queued writes and outstanding replies. The
// owner's join waits that long with the interpreter lock held, on top of the up to 96 ms until the request
// is seen: a dropped driver whose controller went silent must not stall the program for long.
inline constexpr Duration kDrainLimit{0, 100000000};
// How long the controller may go without settling a request while requests await their replies. A
// controller is judged by its progress, not by one request's age: a slow one answering in order keeps its
// connection however long the queue behind it, while frames that settle nothing do not count. Past this
// limit it is taken to have lost a request (a later one may be waiting for that sequence byte) or to be
// gone: the connection ends, so its handles settle and a reconnect starts afresh.
inline constexpr std::chrono::seconds kSilenceLimit{10};
inline constexpr std::string_view kThreadName = "fanuc-hmi-runner";
inline constexpr std::string_view kTarget = "kelvane::hmi::runner";
}  // namespace runner_detail

class HmiRunner {
  public:
    struct Started {
        std::thread thread;
        std::shared_ptr<Waker> waker;
        std::shared_ptr<std::atomic<bool>> errored;
    };

    // Issues a non-blocking connect, starts "fanuc-hmi-runner" and waits until it hands back its waker.
    static std::expected<Started, ConnectError> start(const SocketTarget& target, ThreadHandle worker,
                                                      Receiver<RunnerMessage> messages,
                                                      std::optional<ThreadConfig> thread_config,
                                                      std::shared_ptr<HmiTelemetrySink> telemetry);

  private:
    struct PendingWrite {
        RunnerMessage::Request request;
        std::size_t written = 0;
    };
    using Outcome = std::expected<void, HmiError>;
    enum class Taken { Nothing, Stop };

    HmiRunner(Fd sock, ThreadHandle worker, Receiver<RunnerMessage> messages,
              std::shared_ptr<HmiTelemetrySink> telemetry, Poller poller);

    static void thread_main(Fd sock, ThreadHandle worker, Receiver<RunnerMessage> messages,
                            std::optional<ThreadConfig> thread_config,
                            std::shared_ptr<std::promise<std::shared_ptr<Waker>>> hand_back,
                            std::shared_ptr<std::atomic<bool>> errored,
                            std::shared_ptr<HmiTelemetrySink> telemetry);

    Outcome run();
    Taken take_messages();
    Outcome write_from_queue();
    // The unsent bytes of the queued messages that may go now, front first, into `pieces_`; false when not
    // even the front one may.
    bool gather_writable();
    Outcome read_stream();
    // Each true when the frame settled a waiting request.
    bool handle_message(Message message);
    // The controller refused a request: its handle fails with the controller's status, nothing else does.
    bool handle_refusal(const ErrorReply& refused);
    // A frame whose sequence byte no request awaits (`refused`: the controller's status, for a refusal).
    void stray(uint8_t key, std::optional<std::string_view> refused);
    static void log_stray_count(std::size_t count);
    void fail_all(const HmiError& error);

    Fd sock_;
    ThreadHandle worker_;
    std::optional<Receiver<RunnerMessage>> messages_;
    std::shared_ptr<HmiTelemetrySink> telemetry_;
    Poller poller_;
    std::vector<uint8_t> read_buffer_;
    MessageFramer framer_;
    std::deque<RunnerMessage> incoming_;  // taken from the channel in one go; after a stop, what followed it
    std::deque<PendingWrite> write_queue_;
    std::vector<iovec> pieces_;  // the messages of one send call
    std::array<std::optional<HmiHandleGeneric>, 256> pending_;
    // The last frame that settled a request, or the start of waiting for one when none was awaited.
    Clock::time_point last_heard_{};
    std::size_t pending_count_ = 0;
    StrayCount strays_;  // frames that settled nothing
    bool connected_ = false;
    bool stop_received_ = false;
    bool stop_taken_ = false;  // the stop message has been taken from the channel
    bool more_to_read_ = false;
    bool peer_ending_ = false;  // an event reported the peer's end or an error: reads go on until they say so
    Deadline drain_deadline_;
    bool draining_ = false;
    SpinBudget spin_;
};

}  // namespace kelvane::hmi
