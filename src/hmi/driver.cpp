// The HMI driver: connect with its three-step handshake, disconnect, command-port writes and the send path.
#include "hmi/driver.hpp"

#include <cmath>

#include "common/logging.hpp"
#include "hmi/converters.hpp"

namespace kelvane::hmi {

Message init_request() {
    return Message{};
}

Message expected_init_reply() {
    Message m;
    m.header.pkt_type = PktType::InitRx;
    m.header.operation1 = OperationType::InitFinish;
    return m;
}

Message second_handshake_request() {
    // The read request's framing with the handshake's own codes; its sequence value is always 1.
    Message m = Message::new_read_req(1, SegmentSelector::Magic, 0, 0);
    m.header.pkt_type = PktType::Unknown;
    m.header.operation1 = OperationType::Writing;
    m.header.operation2 = OperationType::Writing;
    std::get<ReqBody>(m.body).service_request = ServiceRequestCode::Magic;
    return m;
}

Bytes join_command_texts(std::span<const std::string> texts) {
    Bytes out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.push_back(0x0D);
        out.insert(out.end(), texts[i].begin(), texts[i].end());
    }
    return out;
}

namespace {

std::string texts_debug(std::span<const std::string> texts) {
    std::string s = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) s += ", ";
        s += "\"" + log::peer_text(texts[i]) + "\"";
    }
    return s + "]";
}

// The time left of `total` since `start`, zero once used up.
Duration time_left(Clock::time_point start, Duration total) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const unsigned __int128 all = static_cast<unsigned __int128>(total.secs) * 1000000000u + total.nanos;
    if (elapsed <= 0) return total;
    if (static_cast<unsigned __int128>(elapsed) >= all) return Duration{};
    const unsigned __int128 rest = all - static_cast<unsigned __int128>(elapsed);
    return Duration{static_cast<uint64_t>(rest / 1000000000u), static_cast<uint32_t>(rest % 1000000000u)};
}

}  // namespace

std::expected<HmiDriver::Connection*, HmiError> HmiDriver::get_connection() {
    if (!connection_) return std::unexpected(HmiError::not_connected());
    if (!connection_->thread_handle.is_alive()) {
        KV_LOG(log::Level::Error, kDriverTarget, "HMI runner thread is dead, connection lost",
               {"addr", addr_.to_string()});
        return std::unexpected(HmiError::not_connected());
    }
    return &*connection_;
}

std::expected<HmiHandleGeneric, HmiError> HmiDriver::send_message(const Message& message) {
    auto conn = get_connection();
    if (!conn) return std::unexpected(conn.error());
    const uint8_t seq = message.seq_byte();
    KV_LOG(log::Level::Trace, kDriverTarget, "Sending message", {"message", debug_text(message)});
    HmiHandleGeneric handle;
    if (!(*conn)->sender.send(RunnerMessage{RunnerMessage::Request{encode(message), message, handle, seq}})) {
        // The runner closed its channel on its way out: the same as finding it dead a moment earlier.
        KV_LOG(log::Level::Error, kDriverTarget, "HMI runner thread is dead, connection lost",
               {"addr", addr_.to_string()});
        return std::unexpected(HmiError::not_connected());
    }
    KV_LOG(log::Level::Trace, kDriverTarget, "Sent message");
    (void)(*conn)->waker->fire();
    KV_LOG(log::Level::Trace, kDriverTarget, "Woke waker");
    return handle;
}

std::expected<HmiHandle<void>, HmiError> HmiDriver::write_command(uint16_t index,
                                                                  std::span<const std::string> texts) {
    for (const std::string& text : texts) {
        // The controller takes CR (and LF) as the end of one command and the start of the next, and NUL
        // as the end of the text: a text holding one would run a second command, or a cut one.
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected(HmiError::other(std::string(kCommandControlCharacters)));
    }
    const Bytes joined = join_command_texts(texts);
    if (joined.size() > UINT16_MAX) {
        // The unit count and the payload length are 16-bit fields: a longer text cannot be described.
        return std::unexpected(HmiError::other("command text too long"));
    }
    KV_LOG(log::Level::Trace, kDriverTarget, "Writing to port", {"port", "Command"}, {"index", index},
           {"values", texts_debug(texts)});
    const uint8_t seq = next_sequence();
    const Message m = Message::new_write_req(seq, "Command", SegmentSelector::GlobalByte, index,
                                             static_cast<uint16_t>(joined.size()), texts_debug(texts), joined);
    auto handle = send_message(m);
    if (!handle) return std::unexpected(handle.error());
    return HmiHandle<void>(std::move(*handle), &caster_null, 0, 0);
}

std::expected<HmiHandle<void>, HmiError> HmiDriver::clear_alarms() {
    const std::string text[] = {"CLRALM"};
    return write_command(0, text);
}

std::expected<void, ConnectError> HmiDriver::connect(double timeout_secs, std::optional<ThreadConfig> thread_config,
                                                     uint16_t port) {
    const std::optional<Duration> timeout = timeout_secs > 0 ? duration_from_secs(timeout_secs) : std::nullopt;
    if (!timeout) return std::unexpected(HmiError::other("timeout_secs must be positive"));
    const std::string addr = addr_.to_string();
    KV_LOG(log::Level::Info, kDriverTarget, "Attempting to connect HmiDriver", {"addr", addr});
    if (timeout->is_zero()) return std::unexpected(HmiError::other("Timeout must be positive"));
    if (connection_) {
        if (connection_->thread_handle.is_alive()) return {};
        // The controller hung up or the stream failed: keeping the dead record would leave the driver
        // unable ever to reconnect. It is released as disconnect() would, and a new connection made.
        stop_and_join(std::move(*take_connection()));
    }

    auto [sender, receiver] = make_channel<RunnerMessage>();
    ThreadHandle owner = ThreadHandle::create();
    auto started = HmiRunner::start(SocketTarget{addr_, port}, owner.to_pass_in(), std::move(receiver),
                                    thread_config, telemetry_);
    if (!started) return std::unexpected(std::move(started.error()));
    owner.set_handle(std::move(started->thread));
    // The owner's join (a driver dropped without disconnect) fires it, so the runner sees the stop at once.
    owner.set_poll_waker(started->waker);
    sequence_.store(0);
    connection_.emplace(Connection{std::move(sender), std::move(started->waker), std::move(started->errored),
                                   std::move(owner)});

    if (auto done = handshake(*timeout); !done) {
        // A half-made connection is ended, so a later connect starts afresh instead of keeping it.
        stop_and_join(std::move(*take_connection()));
        return std::unexpected(std::move(done.error()));
    }
    // Only now do the status queries see the connection: while the handshake is under way it may still fail.
    status_.publish({connection_->thread_handle.to_pass_in(), connection_->errored, {}});
    KV_LOG(log::Level::Info, kDriverTarget, "HmiDriver connected", {"addr", addr});
    return {};
}

std::expected<void, HmiError> HmiDriver::handshake(Duration timeout) {
    const Clock::time_point t0 = Clock::now();
    auto init = send_message(init_request());
    if (!init) return std::unexpected(init.error());
    auto reply = init->wait_timeout(timeout);
    if (!reply) return std::unexpected(reply.error());
    sequence_.fetch_add(1);
    if (*reply != expected_init_reply()) {
        KV_LOG(log::Level::Error, kDriverTarget, "Failed to connect HmiDriver: did not receive expected ACKs",
               {"addr", addr_.to_string()});
        return std::unexpected(HmiError::other("Failed to receive ACK for INIT"));
    }
    auto second = send_message(second_handshake_request());
    if (!second) return std::unexpected(second.error());
    if (auto r = second->wait_timeout(time_left(t0, timeout)); !r) return std::unexpected(r.error());
    sequence_.fetch_add(1);
    const std::string clear[] = {"CLRASG"};
    auto cleared = write_command(0, clear);
    if (!cleared) return std::unexpected(cleared.error());
    if (auto r = cleared->wait_timeout(time_left(t0, timeout)); !r) return r;
    // "CLRASG" dropped every assignment the controller had, while the table and the interfaces made from it
    // still rely on them: each is made again, with its own block and text. Sent together, then awaited, each
    // answer within the time-out of the one before it: a slow controller answering many in order is making
    // progress, and the connect's single time-out would refuse it however healthy it is.
    std::vector<HmiHandle<void>> assigned;
    for (const auto& entry : asg_table_.entries()) {
        auto handle = send_setasg(*entry);
        if (!handle) return std::unexpected(handle.error());
        assigned.push_back(std::move(*handle));
    }
    for (const HmiHandle<void>& handle : assigned) {
        if (auto r = handle.wait_timeout(timeout); !r) return r;
    }
    return {};
}

std::expected<HmiHandle<void>, HmiError> HmiDriver::send_setasg(const asg::AsgEntry& entry) {
    const std::string command[] = {asg::setasg_command(entry)};
    KV_LOG(log::Level::Debug, kDriverTarget, "Sending ASG command", {"command", command[0]});
    return write_command(0, command);
}

std::expected<std::shared_ptr<const asg::AsgEntry>, HmiError> HmiDriver::send_asg_cmd(asg::AsgEntry placed,
                                                                                    Duration wait) {
    auto handle = send_setasg(placed);
    if (!handle) return std::unexpected(handle.error());
    if (auto answer = handle->wait_timeout(wait); !answer) {
        // Late is not refused: the controller may have made the assignment, so no later block may overlap it.
        asg_table_.reserve(placed);
        return std::unexpected(answer.error());
    }
    return asg_table_.insert(std::move(placed));
}

std::optional<HmiDriver::Connection> HmiDriver::take_connection() {
    status_.withdraw();
    return std::exchange(connection_, std::nullopt);
}

void HmiDriver::stop_and_join(Connection conn) {
    (void)conn.sender.send(RunnerMessage{RunnerMessage::Stop{}});
    (void)conn.waker->fire();
    conn.thread_handle.join();
}

std::expected<void, HmiError> HmiDriver::disconnect() {
    std::optional<Connection> taken = take_connection();
    if (!taken) return std::unexpected(HmiError::not_connected());
    const std::string addr = addr_.to_string();
    KV_LOG(log::Level::Info, kDriverTarget, "HmiDriver disconnecting", {"addr", addr});
    (void)taken->sender.send(RunnerMessage{RunnerMessage::Stop{}});
    (void)taken->waker->fire();
    taken->thread_handle.join();
    KV_LOG(log::Level::Info, kDriverTarget, "HmiDriver disconnected", {"addr", addr});
    taken.reset();
    return {};
}

}  // namespace kelvane::hmi
