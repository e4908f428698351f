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
#include "common/stray_count.hpp"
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
using kelvane::connect_finished;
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

enum class RequestFamily : uint8_t { Communication, Command, Instruction };

// A request as the runner matches replies to it: its family, an instruction's number, and whether it is an
// abort, whose success ends every instruction the controller holds. Made only by the named makers, so every
// request's family is chosen where it is sent: an instruction taken for a command would skip the window.
class RequestKey {
  public:
    static RequestKey communication() { return RequestKey(RequestFamily::Communication, 0, false); }
    static RequestKey command() { return RequestKey(RequestFamily::Command, 0, false); }
    static RequestKey abort() { return RequestKey(RequestFamily::Command, 0, true); }
    static RequestKey instruction(uint32_t sequence_id) {
        return RequestKey(RequestFamily::Instruction, sequence_id, false);
    }

    RequestFamily family;
    uint32_t sequence_id;  // instructions only: the number its line carries
    bool is_abort;

  private:
    RequestKey(RequestFamily f, uint32_t id, bool abort) : family(f), sequence_id(id), is_abort(abort) {}
};

// What a reply line names as the request it answers: an instruction by its number, a command or a
// communication request by the reply's own packet name, or nothing (no family). A controller's notice
// without a number (terminate, system fault) names no request either, but is meant for the one in hand: it
// goes to the oldest request in flight.
struct ReplyTarget {
    std::optional<RequestFamily> family;
    uint32_t sequence_id = 0;  // instructions only
    bool notice = false;       // no family: a notice without a number
};

// A line that did not read as a reply. Being JSON that names its request the way a reply does (a family key
// with a packet name; for an instruction also a readable number), it still answers that request; a non-zero
// error number it carries is the controller's refusal of it.
struct UnreadReply {
    RmiError error;      // why the line did not read
    ReplyTarget target;  // no family and no notice: it names nothing
    std::string name;    // the packet name under its family key
    uint32_t error_id = 0;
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
                             urgent, RequestKey::communication()};
    }
};

// What the runner needs from the packet model: the envelope types, the reading of one reply line (what a line
// that does not read still names comes with its error), what a reply names as the request it answers, and
// the renumbering of an instruction's line and packet.
template <class P>
concept RunnerPackets =
    RmiReply<typename P::Reply> &&
    requires(std::string_view line, const typename P::Reply& r, std::string& text, typename P::Send& packet,
             uint32_t number) {
        typename P::Send;
        { P::decode_reply(line) } -> std::same_as<std::expected<typename P::Reply, UnreadReply>>;
        { P::target_of(r) } -> std::same_as<ReplyTarget>;
        { P::renumber(text, packet, number) } -> std::same_as<void>;
    };

// The instruction number that follows `n`; 0 is never used.
constexpr uint32_t number_after(uint32_t n) {
    return n == UINT32_MAX ? 1 : n + 1;
}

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
    // The callers' instruction counter: the last number taken. The runner moves it on when it renumbers.
    using Numbers = std::shared_ptr<std::atomic<uint32_t>>;

    // Connects the data connection, then starts the runner on it as below.
    static std::expected<Started, RmiError> start(const SocketTarget& data, ThreadHandle worker,
                                                  Receiver<Message> messages, RmiDriverConfig config,
                                                  std::optional<ThreadConfig> thread_config,
                                                  Telemetry telemetry, Numbers numbers = nullptr) {
        auto connected = connect_finished(data);
        if (!connected) return std::unexpected(RmiError::io(io_error_of(connected.error())));
        return start(std::move(*connected), std::move(worker), std::move(messages), std::move(config),
                     std::move(thread_config), std::move(telemetry), std::move(numbers));
    }

    // Starts the thread "fanuc-rmi-runner" on the connected, non-blocking data connection and waits until it
    // has set up its poller and handed back its waker. Everything passed in belongs to the runner, also when
    // start fails.
    static std::expected<Started, RmiError> start(Fd connected, ThreadHandle worker,
                                                  Receiver<Message> messages, RmiDriverConfig config,
                                                  std::optional<ThreadConfig> thread_config,
                                                  Telemetry telemetry, Numbers numbers = nullptr) {
        std::promise<std::shared_ptr<Waker>> hand_back;
        std::future<std::shared_ptr<Waker>> waker_arrives = hand_back.get_future();
        auto errored = std::make_shared<std::atomic<bool>>(false);
        auto thread = spawn_io_thread(
            runner_detail::kThreadName,
            [sock = std::move(connected), worker = std::move(worker), messages = std::move(messages),
             config = std::move(config), thread_config = std::move(thread_config),
             hand_back = std::move(hand_back), errored, telemetry = std::move(telemetry),
             numbers = std::move(numbers)]() mutable {
                thread_main(std::move(sock), std::move(worker), std::move(messages), std::move(config),
                            thread_config, std::move(hand_back), *errored, std::move(telemetry),
                            std::move(numbers));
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
    // An instruction queued before an abort that is on the wire: never written, it waits for the abort's
    // answer to learn how it ended.
    struct KeptBack {
        OwedHandle<Reply> handle;
        uint64_t abort_order = 0;
    };
    using Lines = std::deque<PendingWrite>;
    using Outcome =
        std::expected<void, RmiError>;  // how a step or the loop ended: normally, or with an error

    Runner(Fd sock, ThreadHandle worker, Receiver<Message> messages, const RmiDriverConfig& config,
           Telemetry telemetry, Poller poller, Numbers numbers)
        : sock_(std::move(sock)),
          worker_(std::move(worker)),
          messages_(std::move(messages)),
          buffer_cnt_(config.buffer_cnt()),
          flush_limit_(config.timeout()),
          telemetry_(std::move(telemetry)),
          numbers_(std::move(numbers)),
          poller_(std::move(poller)),
          read_buffer_(runner_detail::kReadBufferBytes) {}

    static void thread_main(Fd sock, ThreadHandle worker, Receiver<Message> messages, RmiDriverConfig config,
                            std::optional<ThreadConfig> thread_config,
                            std::promise<std::shared_ptr<Waker>> hand_back, std::atomic<bool>& errored,
                            Telemetry telemetry, Numbers numbers) {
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
                      std::move(*poller), std::move(numbers));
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
                                               : waiting_instructions_.empty() && waiting_others_.empty()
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
                Lines& queue =
                    m.key.family == RequestFamily::Instruction ? waiting_instructions_ : waiting_others_;
                queue.push_back(PendingWrite{std::move(m.line), std::move(m.packet), std::move(m.handle), 0,
                                             false, m.key, ++last_order_});
                continue;
            }
            auto at = waiting_others_.end();
            uint64_t order = ++last_order_;
            if (m.urgent) {
                // A line already partly sent is finished first, so lines never interleave on the wire.
                at = waiting_others_.begin();
                if (partly_written_ == &waiting_others_) ++at;
                order = 0;
            }
            waiting_others_.insert(at, PendingWrite{std::move(m.line), std::nullopt, std::move(m.handle), 0,
                                                    true, m.key, order});
        }
        incoming_.clear();
    }

    bool final_line_waiting() const {
        for (const PendingWrite& w : waiting_others_)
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
            for (std::string_view line : lines_) {
                if (auto handled = handle_line(line); !handled) return handled;
            }
            if (!framed) return framed;
            // A short read emptied the socket, and what arrives after it raises a new edge-triggered event,
            // so the read that would only say "would block" is skipped. Not once the peer's end or an error
            // has been reported: that came with an event already taken, and only reading on finds it.
            if (*got < read_buffer_.size() && !peer_ending_) return {};
        }
    }

    // ---- replies: each settles the request it names

    // A line that cannot be pinned to its request ends the connection (the error): commands carry no number,
    // so a reply handed to a guessed request would shift every later reply of that name onto the request
    // before it.
    Outcome handle_line(std::string_view line) {
        std::string repaired;  // a controller's text in another encoding must not cost the line its request
        if (auto utf8 = check_utf8(line); !utf8) {
            KV_LOG(log::Level::Warn, kDriverTarget, "Failed to read RMI response", {"error", utf8.error().text()});
            repaired = replace_invalid_utf8(line);
            line = repaired;
        }
        if (is_blank_line(line)) return {};
        KV_LOG(log::Level::Debug, kDriverTarget, "RMI Runner received response",
               {"response", line_excerpt(line, kLineExcerptChars)});
        if (in_flight_instructions_.empty() && in_flight_others_.empty()) {
            warn_unmatched(line);
            return {};
        }
        auto reply = P::decode_reply(line);
        if (!reply) return answer_unread(std::move(reply.error()), line);
        const HostTime at = host_now();
        if (telemetry_) telemetry_->on_receive(*reply, at.secs, at.nanos);
        InFlight* match = match_of(P::target_of(*reply), reply->packet_name());
        if (match == nullptr) {
            warn_unmatched(line);
            return {};
        }
        const bool accepted = classify_reply(reply->packet_name(), reply->error_id(),
                                             match->handle.expected_name()) == ReplyVerdict::Accepted;
        answer(*match, accepted, at).set_generic(std::move(*reply), at);
        return {};
    }

    // A line that did not read: the request it names takes it, the controller's error when it carries one,
    // else the reading error; a notice without a number goes to the oldest request. A line that names nothing
    // ends the connection, and so does an abort's answer that cannot be read: which instructions the
    // controller still holds is then unknown, and nothing queued before the abort may follow it.
    Outcome answer_unread(UnreadReply unread, std::string_view line) {
        if (!unread.target.family && !unread.target.notice) return unmatchable(line, unread.error);
        InFlight* match = match_of(unread.target, unread.name);
        if (match == nullptr) {
            warn_unmatched(line);
            return {};
        }
        if (match->key.is_abort) return unmatchable(line, unread.error);
        const HostTime at = host_now();
        RmiHandleGeneric<Reply> handle = answer(*match, false, at);
        if (unread.error_id != 0) {
            handle.settle_controller_error(unread.error_id, at);
        } else {
            handle.settle_error(std::move(unread.error), at);
        }
        return {};
    }

    // The runner's end for a line it cannot match: every request it holds settles with the error that says so.
    // The log shows no more of the line than the error does: a controller's line may be a megabyte long.
    Outcome unmatchable(std::string_view line, const RmiError& why) {
        std::string shown = line_excerpt(line, kLineExcerptChars);
        KV_LOG(log::Level::Error, kDriverTarget, "RMI reply cannot be matched to a request, ending the connection",
               {"response", shown}, {"error", why.text()});
        return std::unexpected(RmiError::replies_unmatched(std::move(shown)));
    }

    void warn_unmatched(std::string_view line) {
        if (!strays_.first(log_stray_count)) return;
        KV_LOG(log::Level::Warn, kDriverTarget, "No response handle to match incoming response",
               {"response", line_excerpt(line, kLineExcerptChars)});
    }

    static void log_stray_count(std::size_t count) {
        KV_LOG(log::Level::Warn, kDriverTarget, "More incoming responses with no response handle to match",
               {"count", count});
    }

    // The request a reply answers by what it names; null when it answers nothing in flight. A notice without
    // a number answers the oldest request.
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

    // Takes the answered request out of the window and hands back its handle, for the caller to settle last:
    // an abort first ends what it held (`accepted`: the controller confirmed it), so whoever the abort's
    // answer wakes finds those ended too.
    RmiHandleGeneric<Reply> answer(InFlight& f, bool accepted, HostTime at) {
        const RequestKey key = f.key;
        const uint64_t order = f.order;
        RmiHandleGeneric<Reply> handle = take_in_flight(f);
        if (key.is_abort) end_what_the_abort_held(order, accepted, at);
        return handle;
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

    // ---- aborts and numbers

    // An abort has begun on the wire: the instructions queued before it are not to follow it. They leave the
    // queue and wait, never written, for its answer. (An instruction queued before the abort that had room
    // went out ahead of it, in the callers' order; so the ones left are at the front of the queue.)
    void keep_back_before(uint64_t abort_order) {
        while (!waiting_instructions_.empty() && waiting_instructions_.front().order < abort_order) {
            kept_back_.push_back(KeptBack{std::move(waiting_instructions_.front().handle), abort_order});
            waiting_instructions_.pop_front();
        }
    }

    // A confirmed abort: the controller dropped every instruction it held, and those the abort kept from the
    // wire are not to run either. An abort refused or not read most likely stopped the robot all the same:
    // what it kept back is never written, and says so; what the controller holds stays in flight. Either way
    // the numbers of what never reached the wire are given again.
    void end_what_the_abort_held(uint64_t abort_order, bool confirmed, HostTime at) {
        if (confirmed) {
            std::erase_if(in_flight_instructions_, [&](InFlight& f) {
                if (f.order > abort_order) return false;
                std::move(f.handle).take().settle_error(RmiError::aborted(), at);
                return true;
            });
        }
        std::erase_if(kept_back_, [&](KeptBack& k) {
            if (k.abort_order != abort_order) return false;
            RmiError ended = confirmed ? RmiError::aborted() : RmiError::abort_unconfirmed();
            std::move(k.handle).take().settle_error(std::move(ended), at);
            return true;
        });
        fill_queue();  // what callers queued meanwhile is numbered on too
        uint32_t number = last_number_;
        for (PendingWrite& w : waiting_instructions_) {
            if (w.written > 0) continue;  // begun: already on the wire with its number
            number = number_after(number);
            renumber(w, number);
        }
    }

    // Gives a line that is yet to be written the number `number`, when it carries another. The callers'
    // counter follows when no number was taken after this line's, so later instructions come numbered right.
    void renumber(PendingWrite& w, uint32_t number) {
        const uint32_t taken = w.key.sequence_id;
        if (taken == number) return;
        P::renumber(w.line, *w.packet, number);
        w.key.sequence_id = number;
        if (numbers_) {
            uint32_t last_taken = taken;
            numbers_->compare_exchange_strong(last_taken, number);
        }
    }

    // ---- the write step: every admitted line in one send call, then each line's share of the bytes sent

    // The trace events of the line at the front of the batch, carried across the send calls of one write
    // step while it is cut short.
    struct LineEvents {
        bool announced = false;
        int32_t writes = 0;
        void announce() {
            if (!std::exchange(announced, true))
                KV_LOG(log::Level::Trace, kDriverTarget, "Writing to RMI tcp stream");
        }
    };

    Outcome write_from_queue() {
        write_retry_ = false;
        if (!nodelay_set_) return {};
        LineEvents events;
        while (collect_batch()) {
            auto sent = send_some_gathered(sock_.get(), pieces_);
            if (!sent) {
                events.announce();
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
                events.announce();
                KV_LOG(log::Level::Error, kDriverTarget,
                       "RMI TCP stream write returned 0, peer closed connection");
                return {};
            }
            if (share_out(*sent, events)) return {};  // the disconnect's line is out: the runner ends
        }
        return {};
    }

    // The lines that may go out now, in wire order, into `pieces_` (their unsent bytes) and `batch_` (their
    // queues): a line already begun first; then, in the callers' order, every line that is not an
    // instruction, and instructions while the window has room, each numbered after the one before it on the
    // wire. A disconnect's line is the last one taken: nothing follows it. False when nothing may go.
    bool collect_batch() {
        pieces_.clear();
        batch_.clear();
        std::size_t next_instruction = 0, next_other = 0;
        std::size_t room = buffer_cnt_ > in_flight_instructions_.size() ? buffer_cnt_ - in_flight_instructions_.size() : 0;
        uint32_t number = last_number_;
        // True when the line taken ends the batch.
        auto take = [&](Lines& queue, std::size_t& next) {
            PendingWrite& w = queue[next++];
            if (&queue == &waiting_instructions_) {
                if (room > 0) --room;
                if (w.written == 0) {
                    number = number_after(number);
                    renumber(w, number);
                }
            }
            pieces_.push_back(iovec{w.line.data() + w.written, w.line.size() - w.written});
            batch_.push_back(&queue);
            return w.stop_after_write;
        };
        if (partly_written_ != nullptr &&
            take(*partly_written_, partly_written_ == &waiting_instructions_ ? next_instruction : next_other))
            return true;
        while (pieces_.size() < runner_detail::kMaxLinesPerSend) {
            const PendingWrite* other =
                next_other < waiting_others_.size() ? &waiting_others_[next_other] : nullptr;
            const PendingWrite* instruction = next_instruction < waiting_instructions_.size() && room > 0
                                                  ? &waiting_instructions_[next_instruction]
                                                  : nullptr;
            if (other == nullptr && instruction == nullptr) break;
            const bool take_other = other != nullptr && (instruction == nullptr || other->order < instruction->order);
            const bool ends = take_other ? take(waiting_others_, next_other)
                                         : take(waiting_instructions_, next_instruction);
            if (ends) break;
        }
        return !pieces_.empty();
    }

    // Shares the bytes of one send call out over the batch's lines in order, so each line still has its own
    // events, telemetry and in-flight entry; a line cut short stays at the front of its queue with its
    // `written` and is finished before anything else. True once a disconnect's line has gone out whole.
    bool share_out(std::size_t sent, LineEvents& events) {
        std::size_t left = sent;
        for (Lines* queue : batch_) {
            PendingWrite& line = queue->front();
            events.announce();
            const bool begins = line.written == 0;
            const std::size_t take = std::min(left, line.line.size() - line.written);
            line.written += take;
            left -= take;
            ++events.writes;
            if (begins) {
                // On the wire from its first byte: its number is spent, and an abort's instructions wait.
                if (line.key.family == RequestFamily::Instruction) last_number_ = line.key.sequence_id;
                if (line.key.is_abort) keep_back_before(line.order);
            }
            if (line.written < line.line.size()) {  // cut short: the next call goes on with it
                partly_written_ = queue;
                break;
            }
            partly_written_ = nullptr;
            if (line.packet && telemetry_) {
                const HostTime at = host_now();
                telemetry_->on_send(*line.packet, at.secs, at.nanos);
            }
            const bool last = line.stop_after_write;
            auto& window = queue == &waiting_instructions_ ? in_flight_instructions_ : in_flight_others_;
            window.push_back(InFlight{std::move(line.handle), line.key, line.order});
            queue->pop_front();
            if (last) {
                worker_.clear_alive();
                KV_LOG(log::Level::Info, kDriverTarget, "Disconnect sent, terminating runner");
                return true;
            }
            KV_LOG(log::Level::Trace, kDriverTarget, "Wrote packet to RMI stream", {"writes", events.writes});
            events = LineEvents{};
            if (left == 0) break;
        }
        return false;
    }

    // ---- the end: log, stop serving, close the channel, settle everything still held

    void finish(Outcome how) {
        strays_.flush(log_stray_count);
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
        // A connection ended for replies that can no longer be matched says so to every request it held.
        const RmiError ending = !how && how.error().kind() == RmiErrorKind::RepliesUnmatched
                                    ? how.error()
                                    : RmiError::disconnected();
        auto settle = [&](OwedHandle<Reply>& owed) { std::move(owed).take().settle_error(ending, at); };
        for (auto* window : {&in_flight_instructions_, &in_flight_others_})
            for (InFlight& f : *window) settle(f.handle);
        for (KeptBack& k : kept_back_) settle(k.handle);
        for (Lines* queue : {&waiting_instructions_, &waiting_others_})
            for (PendingWrite& w : *queue) settle(w.handle);
        for (Message& m : left) settle(m.handle);
        in_flight_instructions_.clear();
        in_flight_others_.clear();
        kept_back_.clear();
        waiting_instructions_.clear();
        waiting_others_.clear();
    }

    Fd sock_;
    ThreadHandle worker_;
    std::optional<Receiver<Message>> messages_;
    std::size_t buffer_cnt_;
    Duration flush_limit_;
    Telemetry telemetry_;
    Numbers numbers_;  // null: nobody else numbers
    Poller poller_;
    std::vector<char> read_buffer_;
    LineFramer framer_;
    std::vector<std::string_view> lines_;  // views into the framer, valid until its next push
    std::deque<Message> incoming_;  // taken from the channel in one go, then sorted into the write queues
    Lines waiting_instructions_;    // instructions waiting to be written, held back by the window
    Lines waiting_others_;          // every other line waiting to be written, held back by nothing
    Lines* partly_written_ = nullptr;  // the queue whose front line is partly written
    uint64_t last_order_ = 0;          // the last place in the callers' order handed out
    uint32_t last_number_ = 0;         // the number of the last instruction that went on the wire
    std::vector<iovec> pieces_;        // the unsent bytes of the lines of one send call
    std::vector<Lines*> batch_;        // the queue of each of those lines
    // Written lines awaiting their replies; the window counts the instructions only.
    std::deque<InFlight> in_flight_instructions_;
    std::deque<InFlight> in_flight_others_;
    std::deque<KeptBack> kept_back_;  // instructions an abort on the wire keeps from it, until it is answered
    bool nodelay_set_ = false;
    bool write_retry_ = false;   // the last send was refused for want of memory: try again soon
    bool more_to_read_ = false;  // the last read step stopped at its share, not at "would block"
    bool peer_ending_ = false;   // an event reported the peer's end or an error: reads go on until they say so
    std::optional<Deadline> stop_deadline_;
    StrayCount strays_;  // replies that answered nothing
    SpinBudget spin_;
};

}  // namespace kelvane::rmi
