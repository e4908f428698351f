// The HMI runner thread: set-up, service loop, writing, reading, settling and the ends of service.
#include "hmi/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>

#include "common/logging.hpp"

namespace kelvane::hmi {

using namespace runner_detail;

namespace {

std::string socket_text(const SocketTarget& t) {
    const std::string a = t.address.to_string();
    if (t.address.family() == IpAddress::Family::V6) return "[" + a + "]:" + std::to_string(t.port);
    return a + ":" + std::to_string(t.port);
}

}  // namespace

std::expected<HmiRunner::Started, ConnectError> HmiRunner::start(
    const SocketTarget& target, ThreadHandle worker, Receiver<RunnerMessage> messages,
    std::optional<ThreadConfig> thread_config, std::shared_ptr<HmiTelemetrySink> telemetry) {
    auto sock = connect_nonblocking(target);
    if (!sock) return std::unexpected(ConnectError(std::move(sock.error())));
    KV_LOG(log::Level::Trace, kTarget, "HMI runner connected", {"addr", socket_text(target)});
    auto hand_back = std::make_shared<std::promise<std::shared_ptr<Waker>>>();
    std::future<std::shared_ptr<Waker>> waker_arrives = hand_back->get_future();
    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn_io_thread(kThreadName, [sock = std::move(*sock), worker = std::move(worker),
                                                messages = std::move(messages), thread_config, hand_back,
                                                errored, telemetry = std::move(telemetry)]() mutable {
        thread_main(std::move(sock), std::move(worker), std::move(messages), thread_config, std::move(hand_back),
                    std::move(errored), std::move(telemetry));
    });
    if (!thread) return std::unexpected(ConnectError(thread.error()));
    hand_back.reset();  // the thread holds the only promise now: its end without a waker breaks it
    try {
        std::shared_ptr<Waker> waker = waker_arrives.get();
        KV_LOG(log::Level::Trace, kTarget, "HMI runner started");
        return Started{std::move(*thread), std::move(waker), std::move(errored)};
    } catch (const std::future_error&) {
        thread->detach();  // it has ended or is ending on its own
        return std::unexpected(ConnectError(HmiError::io(IoError::other(std::string(RecvError{}.display())))));
    }
}

HmiRunner::HmiRunner(Fd sock, ThreadHandle worker, Receiver<RunnerMessage> messages,
                     std::shared_ptr<HmiTelemetrySink> telemetry, Poller poller)
    : sock_(std::move(sock)),
      worker_(std::move(worker)),
      messages_(std::move(messages)),
      telemetry_(std::move(telemetry)),
      poller_(std::move(poller)),
      read_buffer_(kReadBytes) {}

void HmiRunner::thread_main(Fd sock, ThreadHandle worker, Receiver<RunnerMessage> messages,
                            std::optional<ThreadConfig> thread_config,
                            std::shared_ptr<std::promise<std::shared_ptr<Waker>>> hand_back,
                            std::shared_ptr<std::atomic<bool>> errored,
                            std::shared_ptr<HmiTelemetrySink> telemetry) {
    // Whatever ends this thread, the driver must see it gone.
    ClearAliveOnExit clear_alive(worker);

    auto poller =
        begin_socket_thread(thread_config, telemetry.get(), sock.get(), kStreamToken, kMaxEvents, *hand_back);
    hand_back.reset();
    if (!poller) {
        KV_LOG(log::Level::Error, kTarget, "HMI runner thread setup failed",
               {"error", poller.error().debug()});
        errored->store(true);
        return;
    }
    HmiRunner runner(std::move(sock), std::move(worker), std::move(messages), std::move(telemetry),
                     std::move(*poller));
    Outcome how = runner.run();
    runner.strays_.flush(log_stray_count);
    if (!how) KV_LOG(log::Level::Error, kTarget, "HMI runner terminated with error", {"error", how.error().text()});
    // The flags first: a caller woken by the failed handles must already see the connection gone.
    runner.worker_.clear_alive();
    if (!how) errored->store(true);
    runner.fail_all(HmiError::not_connected());
}

HmiRunner::Taken HmiRunner::take_messages() {
    if (stop_taken_) return Taken::Stop;
    if (!messages_ || !messages_->try_recv_all(incoming_)) return Taken::Nothing;
    while (!incoming_.empty()) {
        RunnerMessage m = std::move(incoming_.front());
        incoming_.pop_front();
        if (std::holds_alternative<RunnerMessage::Stop>(m.v)) {
            // What came after the stop stays in `incoming_`: it is never written, only failed at the end.
            stop_taken_ = true;
            return Taken::Stop;
        }
        write_queue_.push_back(PendingWrite{std::move(std::get<RunnerMessage::Request>(m.v)), 0});
    }
    return Taken::Nothing;
}

HmiRunner::Outcome HmiRunner::run() {
    if (take_messages() == Taken::Stop) return {};
    for (;;) {
        if (!write_queue_.empty() && connected_) {
            if (auto w = write_from_queue(); !w) return w;
        }
        std::chrono::nanoseconds limit = more_to_read_ ? std::chrono::nanoseconds(0) : kPollLimit;
        if (draining_ && drain_deadline_) {
            // Woken at the drain bound, not up to a whole poll period after it.
            limit = std::clamp<std::chrono::nanoseconds>(*drain_deadline_ - Clock::now(),
                                                         std::chrono::nanoseconds(0), limit);
        }
        // A stop request seen before is being drained already.
        auto has_work = [&] {
            return (worker_.is_stop_requested() && !draining_) || (messages_ && messages_->has_pending());
        };
        auto events = wait_for_work(poller_, spin_, limit, has_work);
        if (!events) return std::unexpected(HmiError::io(events.error()));
        bool readable = more_to_read_;
        for (const PollEvent& ev : *events) {
            if (ev.token != kStreamToken) continue;  // the waker: the messages are taken below
            if (ev.writable && !connected_) {
                if (!set_nodelay(sock_.get()))
                    return std::unexpected(HmiError::io(IoError::other("Failed to set TCP_NODELAY")));
                connected_ = true;
            }
            if (ev.readable || ev.hangup || ev.error) readable = true;
            if (ev.hangup || ev.error) peer_ending_ = true;
        }
        if (readable) {
            if (auto r = read_stream(); !r) return r;
        }
        // Taken on every pass, not only after a wake-up: a request queued while this thread was awake raised
        // none, and a stop request checked below must not find it still in the channel and end without it.
        if (take_messages() == Taken::Stop) stop_received_ = true;
        if (!write_queue_.empty() && connected_) {
            if (auto w = write_from_queue(); !w) return w;
        }
        if (stop_received_) return {};
        if (pending_count_ > 0 && Clock::now() - last_heard_ >= kSilenceLimit) {
            KV_LOG(log::Level::Error, kTarget,
                   "HMI controller silent with requests outstanding, connection ended",
                   {"pending", pending_count_}, {"silent_secs", kSilenceLimit.count()});
            return std::unexpected(HmiError::timeout());
        }
        if (worker_.is_stop_requested()) {
            if (write_queue_.empty() && pending_count_ == 0) return {};
            // Queued writes and outstanding replies get a bounded time to finish; then they are failed.
            if (!draining_) {
                draining_ = true;
                drain_deadline_ = deadline_after(kDrainLimit);
            } else if (drain_deadline_ && Clock::now() >= *drain_deadline_) {
                return {};
            }
        }
        if (take_messages() == Taken::Stop) return {};
    }
}

HmiRunner::Outcome HmiRunner::write_from_queue() {
    KV_LOG(log::Level::Trace, kTarget, "Writing to HMI tcp stream");
    while (!write_queue_.empty()) {
        // The front request waits for its sequence byte's reply; a controller that never sends it falls
        // silent in the end, which the service loop judges.
        if (!gather_writable()) return {};
        // All messages that may go now leave in one send call; its count is then shared out over them in
        // order, and a message cut short stays at the front with its `written`, finished before the rest.
        auto sent = send_some_gathered(sock_.get(), pieces_);
        PendingWrite& front = write_queue_.front();
        if (!sent) {
            if (sent.error() == EAGAIN || sent.error() == EWOULDBLOCK) return {};
            const IoError err = IoError::from_os(sent.error());
            KV_LOG(log::Level::Error, kTarget, "HMI TCP write error", {"error", err.display()});
            // After part of a message the stream is out of step: the next request would be read as its rest.
            if (front.written > 0) return std::unexpected(HmiError::io(err));
            // The failure is the front message's; the ones behind it get their own try.
            front.request.handle.set_error(HmiError::io(err));
            write_queue_.pop_front();
            continue;
        }
        if (*sent == 0) {
            KV_LOG(log::Level::Error, kTarget, "HMI TCP write returned 0, peer closed connection");
            return std::unexpected(HmiError::not_connected());
        }
        const Clock::time_point written_at = Clock::now();  // one send call: one moment for all its messages
        for (std::size_t left = *sent; left > 0;) {
            PendingWrite& w = write_queue_.front();
            const std::size_t take = std::min(left, w.request.bytes.size() - w.written);
            w.written += take;
            left -= take;
            if (w.written < w.request.bytes.size()) break;  // cut short: the next call goes on with it
            if (telemetry_) {
                const HostTime at = host_now();
                telemetry_->on_send(w.request.message, at.secs, at.nanos);
            }
            pending_[w.request.seq] = std::move(w.request.handle);  // the byte was free: checked when gathered
            if (pending_count_++ == 0) last_heard_ = written_at;  // silence counts from here
            write_queue_.pop_front();
        }
    }
    return {};
}

bool HmiRunner::gather_writable() {
    pieces_.clear();
    std::array<bool, 256> taken{};
    for (PendingWrite& w : write_queue_) {
        if (pieces_.size() == kMaxMessagesPerSend) break;
        // Replies are matched by sequence byte alone: while a written request still awaits the reply for
        // this byte (or one earlier in this batch will), a second one under it would take that reply. It
        // waits, and so does everything behind it, so requests still go out in order.
        const uint8_t seq = w.request.seq;
        if (w.written == 0 && (pending_[seq] || taken[seq])) break;
        taken[seq] = true;
        const Bytes& bytes = w.request.bytes;
        pieces_.push_back(iovec{const_cast<uint8_t*>(bytes.data()) + w.written, bytes.size() - w.written});
    }
    return !pieces_.empty();
}

HmiRunner::Outcome HmiRunner::read_stream() {
    more_to_read_ = false;
    for (std::size_t reads = 0;; ++reads) {
        if (reads == kReadsPerPass) {
            more_to_read_ = true;
            return {};
        }
        auto got = recv_some(sock_.get(),
                             std::span(reinterpret_cast<char*>(read_buffer_.data()), read_buffer_.size()));
        if (!got) {
            if (got.error() == EAGAIN || got.error() == EWOULDBLOCK) return {};
            const IoError err = IoError::from_os(got.error());
            KV_LOG(log::Level::Error, kTarget, "HMI TCP read error", {"error", err.display()});
            return std::unexpected(HmiError::io(err));
        }
        if (*got == 0) {
            KV_LOG(log::Level::Error, kTarget, "HMI TCP read returned 0, connection lost");
            return std::unexpected(HmiError::not_connected());
        }
        framer_.push(std::span<const uint8_t>(read_buffer_.data(), *got));
        for (bool progressed = false;;) {
            auto next = framer_.next_frame();
            if (!next) return std::unexpected(HmiError::decode(next.error().description()));
            if (!*next) break;
            const bool settled = std::holds_alternative<ErrorReply>(**next)
                                     ? handle_refusal(std::get<ErrorReply>(**next))
                                     : handle_message(std::move(std::get<Message>(**next)));
            // Only a frame that settles a waiting request is progress: a controller that keeps sending
            // frames nobody waits for while a request stays unanswered must still reach the silence limit.
            if (settled && !progressed) last_heard_ = Clock::now();  // once per read: its replies came together
            progressed = progressed || settled;
        }
        // A short read emptied the socket, and what arrives after it raises a new edge-triggered event, so
        // the read that would only say "would block" is skipped. Not once the peer's end or an error has been
        // reported: that came with an event already taken, and only reading on finds it.
        if (*got < read_buffer_.size() && !peer_ending_) return {};
    }
}

bool HmiRunner::handle_message(Message message) {
    if (telemetry_) {
        const HostTime at = host_now();
        telemetry_->on_receive(message, at.secs, at.nanos);
    }
    const uint8_t key = message.seq_byte();
    std::optional<HmiHandleGeneric>& slot = pending_[key];
    if (!slot) {
        stray(key, std::nullopt);
        return false;
    }
    HmiHandleGeneric handle = std::move(*slot);
    slot.reset();
    --pending_count_;
    handle.set_response(std::move(message));
    return true;
}

bool HmiRunner::handle_refusal(const ErrorReply& refused) {
    const uint8_t key = refused.seq_byte();
    const std::string status = refused.status_text();
    std::optional<HmiHandleGeneric>& slot = pending_[key];
    if (!slot) {
        stray(key, status);
        return false;
    }
    KV_LOG(log::Level::Warn, kTarget, "HMI controller refused a request", {"seq", key}, {"status", status});
    HmiHandleGeneric handle = std::move(*slot);
    slot.reset();
    --pending_count_;
    handle.set_error(HmiError::other("Request refused by the controller (status " + status + ")"));
    return true;
}

void HmiRunner::stray(uint8_t key, std::optional<std::string_view> refused) {
    if (!strays_.first([](std::size_t n) { log_stray_count(n); })) return;
    if (refused) {
        KV_LOG(log::Level::Error, kTarget, "HMI runner received response with no awaiting handle", {"seq", key},
               {"refused", *refused});
    } else {
        KV_LOG(log::Level::Error, kTarget, "HMI runner received response with no awaiting handle", {"seq", key});
    }
}

void HmiRunner::log_stray_count(std::size_t count) {
    KV_LOG(log::Level::Error, kTarget, "HMI runner received more responses with no awaiting handle",
           {"count", count});
}

void HmiRunner::fail_all(const HmiError& error) {
    // Closed and emptied in one step: a send either lands in `left` and is failed with the rest, or finds
    // the channel closed and fails at once. Emptying first and closing after would drop, unsettled, a
    // request sent in between.
    std::deque<RunnerMessage> left = std::move(incoming_);  // taken from the channel after a stop
    incoming_.clear();
    if (messages_) {
        for (RunnerMessage& m : messages_->close_and_take()) left.push_back(std::move(m));
        messages_.reset();
    }
    std::size_t n = write_queue_.size() + pending_count_;
    for (const RunnerMessage& m : left) n += std::holds_alternative<RunnerMessage::Request>(m.v) ? 1 : 0;
    if (n != 0) {
        KV_LOG(log::Level::Warn, kTarget, "HMI runner failing pending requests", {"pending", n},
               {"error", error.text()});
    }
    const HostTime at = host_now();
    for (std::optional<HmiHandleGeneric>& slot : pending_) {
        if (slot) slot->set_error(error, at);
        slot.reset();
    }
    pending_count_ = 0;
    for (PendingWrite& w : write_queue_) w.request.handle.set_error(error, at);
    write_queue_.clear();
    for (RunnerMessage& m : left) {
        if (auto* r = std::get_if<RunnerMessage::Request>(&m.v)) r->handle.set_error(error, at);
    }
}

}  // namespace kelvane::hmi
