// The RMI runner thread that owns the data connection.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/io_thread.hpp"
#include "common/logging.hpp"
#include "common/poller.hpp"
#include "common/slot.hpp"
#include "common/socket.hpp"
#include "common/thread_util.hpp"
#include "common/time_util.hpp"
#include "rmi/config.hpp"
#include "rmi/errors.hpp"
#include "rmi/framing.hpp"
#include "rmi/handle_state.hpp"

namespace kelvane::rmi {

inline constexpr std::string_view kDriverTarget = "kelvane::rmi::driver";

// ------------------------------------------------------------------------------------------------------
// TCP socket operations (shared with the other drivers; their errors are the shared runtime's)

using kelvane::connect_blocking;
using kelvane::connect_nonblocking;
using kelvane::Fd;
using kelvane::recv_some;
using kelvane::send_some;
using kelvane::send_some_gathered;
using kelvane::set_nodelay;
using kelvane::set_send_receive_timeouts;
using kelvane::shutdown_both;
using kelvane::SocketTarget;

// The I/O error of the library's shared runtime as the RMI side carries it.
IoError io_error_of(const kelvane::IoError& error);

// ------------------------------------------------------------------------------------------------------
// Messages from the driver to the runner

// A handle the runner still owes an outcome. Dropping it unsettled settles it as disconnected, so no accepted
// request is ever left unanswered: not when the runner ends, not when the channel is closed with the request
// still in it, not when the runner's body unwinds.
template <class Reply>
class OwedHandle {
  public:
    explicit OwedHandle(RmiHandleGeneric<Reply> handle) : handle_(std::move(handle)), owed_(true) {}
    // Copies share the state; only the owed mark moves.
    OwedHandle(OwedHandle&& o) noexcept : handle_(o.handle_), owed_(std::exchange(o.owed_, false)) {}
    OwedHandle& operator=(OwedHandle&& o) noexcept {
        if (this != &o) {
            settle_disconnected();
            handle_ = o.handle_;
            owed_ = std::exchange(o.owed_, false);
        }
        return *this;
    }
    OwedHandle(const OwedHandle&) = delete;
    OwedHandle& operator=(const OwedHandle&) = delete;
    ~OwedHandle() { settle_disconnected(); }

    std::string_view expected_name() const { return handle_.expected_name(); }

    // Hands the handle over to be settled by the caller; nothing is owed afterwards.
    RmiHandleGeneric<Reply> take() && {
        owed_ = false;
        return handle_;
    }

    void settle_disconnected() noexcept {
        if (std::exchange(owed_, false)) handle_.settle_error(RmiError::disconnected());
    }

  private:
    RmiHandleGeneric<Reply> handle_;
    bool owed_;
};

// A request as the runner matches replies to it: its family, an instruction's number, and whether its
// success ends every instruction the controller holds (an abort).
enum class RequestFamily : uint8_t { Communication, Command, Instruction };

struct RequestKey {
    RequestFamily family = RequestFamily::Command;
    uint32_t sequence_id = 0;  // instructions only
    bool ends_instructions = false;
};

// What a reply line names as the request it answers: an instruction by its number, a command or a
// communication request by the reply's own packet name, or nothing (no family: a notice without a number).
struct ReplyTarget {
    std::optional<RequestFamily> family;
    uint32_t sequence_id = 0;  // instructions only
};

// What the driver puts on the runner's channel: a request line (`Packet`), or the final line of a disconnect,
// after which the runner ends (`Final`; urgent: ahead of every line not yet begun).
template <class Send, class Reply>
struct RunnerMessage {
    enum class Kind : uint8_t { Packet, Final };

    Kind kind = Kind::Packet;
    std::string line;            // one framed line
    std::optional<Send> packet;  // requests only, for the telemetry hook
    OwedHandle<Reply> handle;
    bool urgent = false;
    RequestKey key;

    static RunnerMessage request(std::string line, Send packet, RmiHandleGeneric<Reply> handle,
                                 RequestKey key) {
        return RunnerMessage{Kind::Packet, std::move(line), std::move(packet),
                             OwedHandle<Reply>(std::move(handle)), false, key};
    }
    static RunnerMessage final_line(std::string line, RmiHandleGeneric<Reply> handle, bool urgent) {
        return RunnerMessage{Kind::Final, std::move(line), std::nullopt, OwedHandle<Reply>(std::move(handle)),
                             urgent, RequestKey{RequestFamily::Communication}};
    }
};

// What the runner needs from the packet model: the envelope types, the reading of one reply line (a JSON
// failure becomes RmiError::Serialization), and what a reply names as the request it answers.
template <class P>
concept RunnerPackets = RmiReply<typename P::Reply> && requires(std::string_view line, const typename P::Reply& r) {
    typename P::Send;
    { P::decode_reply(line) } -> std::same_as<std::expected<typename P::Reply, RmiError>>;
    { P::target_of(r) } -> std::same_as<ReplyTarget>;
};

// ------------------------------------------------------------------------------------------------------
// The runner

namespace runner_detail {
// Poll time-outs: short while idle so a stop request is seen soon even without a wake-up, longer while lines
// wait for the socket or the in-flight limit.
inline constexpr std::chrono::milliseconds kIdlePoll{8};
inline constexpr std::chrono::milliseconds kBusyPoll{96};
inline constexpr std::size_t kReadBufferBytes = 8192;
// Reads per pass: a peer that never stops sending would otherwise keep the runner reading, and a stop
// request, a disconnect's line or the lines waiting to be written would never get their turn. The rest is
// read on the next pass, which then does not wait.
inline constexpr std::size_t kReadsPerPass = 8;
inline constexpr std::size_t kMaxEvents = 128;
// Lines handed to one send call; the rest go in the next call of the same write step.
inline constexpr std::size_t kMaxLinesPerSend = 64;
// A send the kernel refused for want of memory (ENOBUFS, ENOMEM) raises no writable event when it would
// succeed again: it is tried again after this pause.
inline constexpr std::chrono::milliseconds kWriteRetry{2};
inline constexpr uint64_t kSocketToken = 0;
inline constexpr std::string_view kThreadName = "fanuc-rmi-runner";
}  // namespace runner_detail

template <RunnerPackets P>
class Runner {
  public:
    using Send = typename P::Send;
    using Reply = typename P::Reply;
    using Message = RunnerMessage<Send, Reply>;
    using Telemetry = std::shared_ptr<TelemetrySink<Send, Reply>>;

    struct Started {
        std::thread thread;
        std::shared_ptr<Waker> waker;
        std::shared_ptr<std::atomic<bool>> errored;  // set when the thread's own set-up failed
    };

    // Connects the data connection, starts the thread "fanuc-rmi-runner" and waits until it has set up its
    // poller and handed back its waker. Everything passed in belongs to the runner, also when start fails.
    static std::expected<Started, RmiError> start(const SocketTarget& data, ThreadHandle worker,
                                                  Receiver<Message> messages, RmiDriverConfig config,
                                                  std::optional<ThreadConfig> thread_config,
                                                  Telemetry telemetry) {
        auto connected = connect_nonblocking(data);
        if (!connected) return std::unexpected(RmiError::io(io_error_of(connected.error())));
        std::promise<std::shared_ptr<Waker>> hand_back;
        std::future<std::shared_ptr<Waker>> waker_arrives = hand_back.get_future();
        auto errored = std::make_shared<std::atomic<bool>>(false);
        auto thread = spawn_io_thread(
            runner_detail::kThreadName,
            [sock = std::move(*connected), worker = std::move(worker), messages = std::move(messages),
             config = std::move(config), thread_config = std::move(thread_config),
             hand_back = std::move(hand_back), errored, telemetry = std::move(telemetry)]() mutable {
                thread_main(std::move(sock), std::move(worker), std::move(messages), std::move(config),
                            thread_config, std::move(hand_back), *errored, std::move(telemetry));
            });
        if (!thread) return std::unexpected(RmiError::io(io_error_of(thread.error())));
        try {
            std::shared_ptr<Waker> waker = waker_arrives.get();
            return Started{std::move(*thread), std::move(waker), std::move(errored)};
        } catch (const std::future_error&) {
            // The set-up failed and the thread is ending on its own.
            thread->join();
            return std::unexpected(
                RmiError::io(IoError::with_message(IoErrorKind::Other, std::string(RecvError{}.display()))));
        }
    }

  private:
    struct PendingWrite {
        std::string line;
        std::optional<Send> packet;
        OwedHandle<Reply> handle;
        std::size_t written = 0;
        bool stop_after_write = false;
        RequestKey key;
        uint64_t order = 0;  // place in the callers' order; an urgent final line comes before all
    };
    struct InFlight {
        OwedHandle<Reply> handle;
        RequestKey key;
        uint64_t order = 0;
    };
    using Lines = std::deque<PendingWrite>;
    using Outcome =
        std::expected<void, RmiError>;  // how a step or the loop ended: normally, or with an error

    Runner(Fd sock, ThreadHandle worker, Receiver<Message> messages, const RmiDriverConfig& config,
           Telemetry telemetry, Poller poller)
        : sock_(std::move(sock)),
          worker_(std::move(worker)),
          messages_(std::move(messages)),
          buffer_cnt_(config.buffer_cnt()),
          flush_limit_(config.timeout()),
          telemetry_(std::move(telemetry)),
          poller_(std::move(poller)),
          read_buffer_(runner_detail::kReadBufferBytes) {}

    static void thread_main(Fd sock, ThreadHandle worker, Receiver<Message> messages, RmiDriverConfig config,
                            std::optional<ThreadConfig> thread_config,
                            std::promise<std::shared_ptr<Waker>> hand_back, std::atomic<bool>& errored,
                            Telemetry telemetry) {
        // Whatever ends this thread, the driver must see it gone (a copy: `worker` moves into the runner).
        ClearAliveOnExit clear_alive(worker);

        auto poller = begin_socket_thread(thread_config, telemetry.get(), sock.get(),
                                          runner_detail::kSocketToken, runner_detail::kMaxEvents, hand_back);
        if (!poller) {
            KV_LOG(log::Level::Error, kDriverTarget, "RMI runner thread setup failed",
                   {"error", poller.error().debug()});
            errored.store(true);
            return;  // the promise is dropped unfulfilled: start() fails
        }
        Runner runner(std::move(sock), std::move(worker), std::move(messages), config, std::move(telemetry),
                      std::move(*poller));
        runner.finish(runner.run());
    }

    // ---- the loop: wait → on readable: read → frame → decode → settle; then fill → write

    Outcome run() {
        for (;;) {
            if (!worker_.is_alive()) return {};
            if (worker_.is_stop_requested()) {
                fill_queue();
                if (!final_line_waiting()) return {};
                // A disconnect's last line still goes out, but a peer that stopped reading cannot hold the
                // disconnecting caller for longer than the configured time-out.
                if (!stop_deadline_) {
                    stop_deadline_ = deadline_after(flush_limit_);
                } else if (*stop_deadline_ && Clock::now() >= **stop_deadline_) {
                    return std::unexpected(RmiError::timeout());
                }
            }
            std::chrono::nanoseconds timeout = more_to_read_    ? std::chrono::milliseconds(0)
                                               : write_retry_ ? runner_detail::kWriteRetry
                                               : instructions_.empty() && others_.empty()
                                                   ? runner_detail::kIdlePoll
                                                   : runner_detail::kBusyPoll;
            if (stop_deadline_ && *stop_deadline_) {
                // Woken at the flush's time-out, not up to a whole poll period after it.
                timeout = std::clamp<std::chrono::nanoseconds>(**stop_deadline_ - Clock::now(),
                                                               std::chrono::nanoseconds(0), timeout);
            }
            // A stop request whose final line is being flushed already waits for the socket like any write:
            // counted as work it would keep this thread looking without a pause until the time-out.
            auto has_work = [&] {
                return (worker_.is_stop_requested() && !stop_deadline_) || (messages_ && messages_->has_pending());
            };
            auto events = wait_for_work(poller_, spin_, timeout, has_work);
            if (!events) return std::unexpected(RmiError::io(io_error_of(events.error())));
            // Edge-triggered: bytes left unread by the last pass raise no new event, so they are owed a read.
            bool readable = more_to_read_;
            for (const PollEvent& ev : *events) {
                if (ev.token != runner_detail::kSocketToken) continue;  // the waker: the fill step below
                if (ev.writable && !nodelay_set_) {
                    if (!set_nodelay(sock_.get())) {
                        return std::unexpected(RmiError::io(
                            IoError::with_message(IoErrorKind::Other, "Failed to set TCP_NODELAY")));
                    }
                    nodelay_set_ = true;
                }
                if (ev.readable || ev.hangup || ev.error) readable = true;
                if (ev.hangup || ev.error) peer_ending_ = true;
            }
            if (readable) {
                if (auto read = read_stream(); !read) return read;
            }
            // Every pass, a poll time-out included, takes what was queued and writes what fits: a request
            // whose wake-up failed is still sent.
            fill_queue();
            if (auto wrote = write_from_queue(); !wrote) return wrote;
        }
    }

    // Instructions wait in their own queue for room in the window; every other line goes out at once, in the
    // callers' order with the instructions that have room.
    void fill_queue() {
        if (!messages_ || !messages_->try_recv_all(incoming_)) return;
        for (Message& m : incoming_) {
            if (m.kind == Message::Kind::Packet) {
                Lines& queue = m.key.family == RequestFamily::Instruction ? instructions_ : others_;
                queue.push_back(PendingWrite{std::move(m.line), std::move(m.packet), std::move(m.handle), 0, false,
                                             m.key, ++orders_});
                continue;
            }
            auto at = others_.end();
            uint64_t order = ++orders_;
            if (m.urgent) {
                // A line already partly sent is finished first, so lines never interleave on the wire.
                at = others_.begin();
                if (begun_ == &others_) ++at;
                order = 0;
            }
            others_.insert(at, PendingWrite{std::move(m.line), std::nullopt, std::move(m.handle), 0, true, m.key,
                                            order});
        }
        incoming_.clear();
    }

    bool final_line_waiting() const {
        for (const PendingWrite& w : others_)
            if (w.stop_after_write) return true;
        return false;
    }

    // Reads until the socket is empty, or until this pass's share of reads is used up (more_to_read_).
    Outcome read_stream() {
        more_to_read_ = false;
        for (std::size_t reads = 0;; ++reads) {
            if (reads == runner_detail::kReadsPerPass) {
                more_to_read_ = true;
                return {};
            }
            auto got = recv_some(sock_.get(), read_buffer_);
            if (!got) {
                if (got.error() == EAGAIN || got.error() == EWOULDBLOCK) return {};
                IoError err = IoError::from_errno(got.error());
                KV_LOG(log::Level::Error, kDriverTarget, "RMI TCP stream read error", {"error", err.text()});
                return std::unexpected(RmiError::io(std::move(err)));
            }
            if (*got == 0) {
                KV_LOG(log::Level::Error, kDriverTarget,
                       "RMI TCP stream read returned 0 bytes, connection lost");
                return std::unexpected(RmiError::disconnected());
            }
            KV_LOG(log::Level::Trace, kDriverTarget, "Read bytes from RMI stream", {"len", *got});
            lines_.clear();
            // Lines completed before an oversized one are still answered; then the stream is out of step.
            auto framed = framer_.push_views(std::string_view(read_buffer_.data(), *got), lines_);
            KV_LOG(log::Level::Trace, kDriverTarget, "Variadic string parsed", {"parts", lines_.size()});
            for (std::string_view line : lines_) handle_line(line);
            if (!framed) return framed;
            // A short read emptied the socket, and what arrives after it raises a new edge-triggered event,
            // so the read that would only say "would block" is skipped. Not once the peer's end or an error
            // has been reported: that came with an event already taken, and only reading on finds it.
            if (*got < read_buffer_.size() && !peer_ending_) return {};
        }
    }

    void handle_line(std::string_view line) {
        if (auto utf8 = check_utf8(line); !utf8) {
            KV_LOG(log::Level::Warn, kDriverTarget, "Failed to read RMI response",
                   {"error", utf8.error().text()});
            // Unreadable, it names no request: it answers the oldest one.
            if (InFlight* oldest = oldest_in_flight()) settle_with(*oldest, std::move(utf8.error()));
            return;
        }
        if (is_blank_line(line)) return;
        KV_LOG(log::Level::Debug, kDriverTarget, "RMI Runner received response", {"response", log::peer_text(line)});
        if (in_flight_instructions_.empty() && in_flight_others_.empty()) {
            warn_unmatched(line);
            return;
        }
        auto reply = P::decode_reply(line);
        if (!reply) {
            settle_with(*oldest_in_flight(), std::move(reply.error()));
            return;
        }
        const HostTime at = host_now();
        if (telemetry_) telemetry_->on_receive(*reply, at.secs, at.nanos);
        InFlight* match = match_of(P::target_of(*reply), reply->packet_name());
        if (match == nullptr) {
            warn_unmatched(line);
            return;
        }
        const RequestKey key = match->key;
        const uint64_t order = match->order;
        RmiHandleGeneric<Reply> handle = take_in_flight(*match);
        const bool ended_instructions =
            key.ends_instructions &&
            classify_reply(reply->packet_name(), reply->error_id(), handle.expected_name()) == ReplyVerdict::Accepted;
        handle.set_generic(std::move(*reply), at);
        if (key.ends_instructions) {
            if (ended_instructions) drop_instructions_before(order, at);
            reopen_after_abort();
        }
    }

    void warn_unmatched(std::string_view line) {
        KV_LOG(log::Level::Warn, kDriverTarget, "No response handle to match incoming response",
               {"response", log::peer_text(line)});
    }

    // The request a reply answers by what it names; null when it answers nothing in flight. A reply that
    // names nothing answers the oldest request.
    InFlight* match_of(const ReplyTarget& target, std::string_view name) {
        if (!target.family) return oldest_in_flight();
        if (*target.family == RequestFamily::Instruction) {
            for (InFlight& f : in_flight_instructions_)
                if (f.key.sequence_id == target.sequence_id) return &f;
            return nullptr;
        }
        for (InFlight& f : in_flight_others_)
            if (f.key.family == *target.family && f.handle.expected_name() == name) return &f;
        return nullptr;
    }

    InFlight* oldest_in_flight() {
        if (in_flight_instructions_.empty()) return in_flight_others_.empty() ? nullptr : &in_flight_others_.front();
        if (in_flight_others_.empty()) return &in_flight_instructions_.front();
        return in_flight_others_.front().order < in_flight_instructions_.front().order ? &in_flight_others_.front()
                                                                                       : &in_flight_instructions_.front();
    }

    // Removes the entry from the window; its handle is the caller's to settle. The entry is nearly always
    // the front one: a controller answers in order.
    RmiHandleGeneric<Reply> take_in_flight(InFlight& f) {
        auto& queue = f.key.family == RequestFamily::Instruction ? in_flight_instructions_ : in_flight_others_;
        RmiHandleGeneric<Reply> handle = std::move(f.handle).take();
        auto at = queue.begin();
        while (&*at != &f) ++at;
        queue.erase(at);
        return handle;
    }

    void settle_with(InFlight& f, RmiError error) {
        const bool abort = f.key.ends_instructions;
        take_in_flight(f).settle_error(std::move(error), host_now());
        if (abort) reopen_after_abort();
    }

    // A successful abort: the controller has dropped every instruction it held, and those queued before the
    // abort are not to run either. They are settled now and never written.
    void drop_instructions_before(uint64_t order, HostTime at) {
        std::erase_if(in_flight_instructions_, [&](InFlight& f) {
            if (f.order > order) return false;
            std::move(f.handle).take().settle_error(RmiError::aborted(), at);
            return true;
        });
        while (!instructions_.empty() && instructions_.front().order < order && begun_ != &instructions_) {
            std::move(instructions_.front().handle).take().settle_error(RmiError::aborted(), at);
            instructions_.pop_front();
        }
    }

    // Instructions queued before an abort that is on the wire wait for its answer: written after it, they
    // would run although the abort was meant to stop them.
    void reopen_after_abort() {
        fence_ = 0;
        for (const InFlight& f : in_flight_others_)
            if (f.key.ends_instructions) fence_ = std::max(fence_, f.order);
    }

    // Every admitted line goes out in one send call; the call's count is then shared out over the lines in
    // order, so each line still has its own events, telemetry and in-flight entry, and a line cut short stays
    // at the front of its queue with its `written` and is finished before anything else.
    Outcome write_from_queue() {
        write_retry_ = false;
        if (!nodelay_set_) return {};
        // The front line's events, carried across the send calls of this step while it is cut short.
        bool front_announced = false;
        int32_t front_writes = 0;
        auto announce_front = [&] {
            if (!std::exchange(front_announced, true))
                KV_LOG(log::Level::Trace, kDriverTarget, "Writing to RMI tcp stream");
        };
        while (gather_admitted()) {
            auto sent = send_some_gathered(sock_.get(), pieces_);
            if (!sent) {
                announce_front();
                if (sent.error() == EAGAIN || sent.error() == EWOULDBLOCK) return {};
                if (sent.error() == ENOBUFS || sent.error() == ENOMEM) {
                    // Nothing was taken: the same bytes go out once the kernel has memory again.
                    write_retry_ = true;
                    return {};
                }
                IoError err = IoError::from_errno(sent.error());
                KV_LOG(log::Level::Error, kDriverTarget, "RMI TCP stream write error", {"error", err.text()});
                // Skipping the line would leave a gap the controller refuses, or glue the next line to a
                // torso: the connection cannot go on.
                return std::unexpected(RmiError::io(std::move(err)));
            }
            if (*sent == 0) {
                announce_front();
                KV_LOG(log::Level::Error, kDriverTarget,
                       "RMI TCP stream write returned 0, peer closed connection");
                return {};
            }
            std::size_t left = *sent;
            for (Lines* queue : batch_) {
                PendingWrite& line = queue->front();
                announce_front();
                const std::size_t take = std::min(left, line.line.size() - line.written);
                line.written += take;
                left -= take;
                ++front_writes;
                if (line.written < line.line.size()) {  // cut short: the next call goes on with it
                    begun_ = queue;
                    break;
                }
                begun_ = nullptr;
                if (line.packet && telemetry_) {
                    const HostTime at = host_now();
                    telemetry_->on_send(*line.packet, at.secs, at.nanos);
                }
                const bool last = line.stop_after_write;
                if (line.key.ends_instructions) fence_ = std::max(fence_, line.order);
                auto& window = queue == &instructions_ ? in_flight_instructions_ : in_flight_others_;
                window.push_back(InFlight{std::move(line.handle), line.key, line.order});
                queue->pop_front();
                if (last) {
                    worker_.clear_alive();
                    KV_LOG(log::Level::Info, kDriverTarget, "Disconnect sent, terminating runner");
                    return {};
                }
                KV_LOG(log::Level::Trace, kDriverTarget, "Wrote packet to RMI stream",
                       {"writes", front_writes});
                front_announced = false;
                front_writes = 0;
                if (left == 0) break;
            }
        }
        return {};
    }

    // The unsent bytes of the lines that may go out now, in wire order, into `pieces_` (their queues into
    // `batch_`): a line already begun first; then, in the callers' order, every line that is not an
    // instruction, and instructions while the window has room for them and no abort on the wire still has to
    // say whether they are to run. A disconnect's line is the last one taken: nothing follows it. False when
    // nothing may go.
    bool gather_admitted() {
        pieces_.clear();
        batch_.clear();
        std::size_t next_instruction = 0, next_other = 0;
        std::size_t room = buffer_cnt_ > in_flight_instructions_.size() ? buffer_cnt_ - in_flight_instructions_.size() : 0;
        uint64_t fence = fence_;  // an abort taken here, a begun one too, holds back the instructions before it
        // True when the line taken ends the batch.
        auto take = [&](Lines& queue, std::size_t& next) {
            PendingWrite& w = queue[next++];
            pieces_.push_back(iovec{w.line.data() + w.written, w.line.size() - w.written});
            batch_.push_back(&queue);
            if (&queue == &instructions_ && room > 0) --room;
            if (w.key.ends_instructions) fence = std::max(fence, w.order);
            return w.stop_after_write;
        };
        if (begun_ != nullptr && take(*begun_, begun_ == &instructions_ ? next_instruction : next_other))
            return true;
        while (pieces_.size() < runner_detail::kMaxLinesPerSend) {
            const PendingWrite* other = next_other < others_.size() ? &others_[next_other] : nullptr;
            const PendingWrite* instruction =
                next_instruction < instructions_.size() && room > 0 && instructions_[next_instruction].order > fence
                    ? &instructions_[next_instruction]
                    : nullptr;
            if (other == nullptr && instruction == nullptr) break;
            const bool take_other = other != nullptr && (instruction == nullptr || other->order < instruction->order);
            if (take_other ? take(others_, next_other) : take(instructions_, next_instruction)) break;
        }
        return !pieces_.empty();
    }

    // ---- the end: log, stop serving, close the channel, settle everything still held

    void finish(Outcome how) {
        if (how) {
            if (auto shut = shutdown_both(sock_.get()); !shut) {
                how = std::unexpected(RmiError::io(io_error_of(shut.error())));
            } else {
                KV_LOG(log::Level::Info, kDriverTarget, "RMI Runner thread terminating");
            }
        }
        if (!how)
            KV_LOG(log::Level::Error, kDriverTarget, "RMI runner terminated with error",
                   {"error", how.error().text()});
        worker_.clear_alive();
        // Closed before the sweep, so later sends fail; a message that slips in meanwhile is settled as it is
        // dropped with the channel.
        std::deque<Message> left;
        if (messages_) {
            while (auto message = messages_->try_recv()) left.push_back(std::move(*message));
            messages_.reset();
        }
        const HostTime at = host_now();
        auto settle = [&](OwedHandle<Reply>& owed) {
            std::move(owed).take().settle_error(RmiError::disconnected(), at);
        };
        for (auto* window : {&in_flight_instructions_, &in_flight_others_})
            for (InFlight& f : *window) settle(f.handle);
        for (Lines* queue : {&instructions_, &others_})
            for (PendingWrite& w : *queue) settle(w.handle);
        for (Message& m : left) settle(m.handle);
        in_flight_instructions_.clear();
        in_flight_others_.clear();
        instructions_.clear();
        others_.clear();
    }

    Fd sock_;
    ThreadHandle worker_;
    std::optional<Receiver<Message>> messages_;
    std::size_t buffer_cnt_;
    Duration flush_limit_;
    Telemetry telemetry_;
    Poller poller_;
    std::vector<char> read_buffer_;
    LineFramer framer_;
    std::vector<std::string_view> lines_;  // views into the framer, valid until its next push
    std::deque<Message> incoming_;  // taken from the channel in one go, then sorted into the write queues
    Lines instructions_;            // instructions waiting to be written, held back by the window
    Lines others_;                  // every other line waiting to be written, held back by nothing
    Lines* begun_ = nullptr;        // the queue whose front line is partly written
    uint64_t orders_ = 0;           // the last order handed out
    uint64_t fence_ = 0;            // instructions queued before this one (an abort on the wire) wait
    std::vector<iovec> pieces_;     // the lines of one send call
    std::vector<Lines*> batch_;     // the queue of each of those lines
    // Written lines awaiting their replies; the window counts the instructions only.
    std::deque<InFlight> in_flight_instructions_;
    std::deque<InFlight> in_flight_others_;
    bool nodelay_set_ = false;
    bool write_retry_ = false;   // the last send was refused for want of memory: try again soon
    bool more_to_read_ = false;  // the last read step stopped at its share, not at "would block"
    bool peer_ending_ = false;   // an event reported the peer's end or an error: reads go on until they say so
    std::optional<Deadline> stop_deadline_;
    SpinBudget spin_;
};

}  // namespace kelvane::rmi
