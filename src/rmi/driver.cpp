// The RMI driver: handshake, runner start, disconnect, status and the send path.
#include "rmi/driver.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "common/float_text.hpp"
#include "common/interrupt.hpp"
#include "common/logging.hpp"
#include "rmi/options.hpp"

namespace kelvane::rmi {

namespace {

constexpr std::size_t kHandshakeReceiveBytes = 4096;
// The steps of the handshake's exchange, as its errors name them.
constexpr std::string_view kSending = "Sending the connect request";
constexpr std::string_view kReading = "Reading the answer to the connect request";
constexpr std::array<std::string_view, 3> kFamilyKeys = {"Communication", "Command", "Instruction"};

RmiError json_failure(const json::Error& e) {
    return RmiError::from_json_failure(e.message, e.line, e.column);
}

RmiError closed_channel() {
    return RmiError::io(IoError::with_message(IoErrorKind::Other, "sending on a closed channel"));
}

// Sets the socket's send and receive time-outs to the time left before `deadline` (no change without one);
// false when none is left.
std::expected<bool, IoError> time_out_at(int fd, Deadline deadline) {
    if (!deadline) return true;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    const Duration rest{static_cast<uint64_t>(left / 1000000000), static_cast<uint32_t>(left % 1000000000)};
    if (auto set = set_send_receive_timeouts(fd, rest); !set) return std::unexpected(io_error_of(set.error()));
    return true;
}

// One receive, ending by `deadline` at the latest. A signal interrupts the call, and the socket's receive
// time-out, set to the time left before each call, would start again on the retry: signals that come more
// often than the time-out would otherwise hold the caller for ever. Running out gives the would-block error,
// as the socket's own time-out does. With an interrupt check installed, the socket is watched in slices with
// the check run between them; an interrupted receive gives the interrupted error.
std::expected<std::size_t, IoError> receive_by(int fd, std::span<char> buffer, Deadline deadline) {
    for (;;) {
        if (InterruptScope::installed()) {
            auto ready = await_readable(fd, deadline);
            if (!ready) return std::unexpected(io_error_of(ready.error()));
            if (!*ready) return std::unexpected(IoError::from_errno(InterruptScope::pending() ? EINTR : EAGAIN));
        } else {
            auto bounded = time_out_at(fd, deadline);
            if (!bounded) return std::unexpected(std::move(bounded.error()));
            if (!*bounded) return std::unexpected(IoError::from_errno(EAGAIN));
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
        if (InterruptScope::poll()) return std::unexpected(IoError::from_errno(EINTR));
    }
}

// A time-out as its user reads it: 0.3 s reads "0.3", not "0.30000000000000004" (divided, not multiplied by
// 1e-9).
std::string seconds_text(Duration timeout) {
    const double secs = static_cast<double>(timeout.secs) + static_cast<double>(timeout.nanos) / 1e9;
    return json::format_shortest(secs, json::kPlainLayout);
}

// A handshake that got no answer in time: a time-out that says so, not the socket's would-block error.
RmiError handshake_unanswered(Duration timeout) {
    return RmiError::io(IoError::with_message(
        IoErrorKind::TimedOut,
        "The controller did not answer the handshake within " + seconds_text(timeout) + " s"));
}

// The handshake's exchange on port 16001 that failed, saying in which step: the system's error after the
// step, of its kind. An interrupted wait stays as it is: the caller's own exception takes its place.
RmiError exchange_failed(std::string_view step, IoError cause) {
    if (cause.kind() == IoErrorKind::Interrupted) return RmiError::io(std::move(cause));
    const std::string port = std::to_string(kHandshakePort);
    const std::string text = std::string(step) + " on port " + port + " failed: " + cause.text();
    return RmiError::io(IoError::with_message(cause.kind(), text));
}

// The controller's answer began but its line did not end in time, on a connection it left open.
RmiError answer_unended(Duration timeout, std::size_t arrived) {
    const std::string port = std::to_string(kHandshakePort);
    return RmiError::io(IoError::with_message(
        IoErrorKind::TimedOut, "The controller's answer to the connect request on port " + port +
                                   " did not end within " + seconds_text(timeout) + " s (" +
                                   std::to_string(arrived) + " bytes came without a line end)"));
}

// The connect request not yet taken by the socket when the time ran out.
RmiError request_untaken(Duration timeout) {
    const std::string port = std::to_string(kHandshakePort);
    const std::string text = "The controller did not take the connect request on port " + port + " within " +
                             seconds_text(timeout) + " s";
    return RmiError::io(IoError::with_message(IoErrorKind::TimedOut, text));
}

// A TCP connect of the handshake or of the data connection that failed, saying which: a time-out when the
// connect's deadline passed, else the system's error after the step.
RmiError connect_failed(bool data, uint16_t port, const kelvane::IoError& error, Deadline deadline,
                        Duration timeout) {
    const bool interrupted = error.kind == kelvane::IoError::Kind::Os && error.code == EINTR;
    if (interrupted) return RmiError::io(io_error_of(error));
    const std::string what =
        (data ? "data connection to port " : "connection to port ") + std::to_string(port);
    if (error.kind == kelvane::IoError::Kind::Os && error.code == ETIMEDOUT && deadline &&
        Clock::now() >= *deadline) {
        return RmiError::io(IoError::with_message(
            IoErrorKind::TimedOut,
            "The controller did not accept the " + what + " within " + seconds_text(timeout) + " s"));
    }
    const IoError cause = io_error_of(error);
    const std::string where = (data ? "the data port " : "port ") + std::to_string(port);
    return RmiError::io(
        IoError::with_message(cause.kind(), "Connecting to " + where + " failed: " + cause.text()));
}

// The handshake socket's exchange, up to the checked reply, ending by `deadline`.
std::expected<FrcConnectResponse, RmiError> handshake(const RmiDriverConfig& config, int fd,
                                                      Deadline deadline) {
    if (auto set = set_send_receive_timeouts(fd, config.timeout()); !set)
        return std::unexpected(RmiError::io(io_error_of(set.error())));
    // The request's send ends by the deadline too: the TCP connect used part of the time-out.
    auto bounded = time_out_at(fd, deadline);
    if (!bounded) return std::unexpected(RmiError::io(std::move(bounded.error())));
    if (!*bounded) return std::unexpected(handshake_unanswered(config.timeout()));
    if (auto set = set_nodelay(fd); !set) return std::unexpected(RmiError::io(io_error_of(set.error())));

    const std::string request = rmi_string_writer(json::write_compact(connect_json()));
    for (std::size_t written = 0; written < request.size();) {
        auto sent = send_some(fd, std::string_view(request).substr(written));
        if (!sent && sent.error() == EAGAIN) return std::unexpected(request_untaken(config.timeout()));
        if (!sent) return std::unexpected(exchange_failed(kSending, IoError::from_errno(sent.error())));
        if (*sent == 0) {
            return std::unexpected(exchange_failed(
                kSending, IoError::with_message(IoErrorKind::WriteZero, "failed to write whole buffer")));
        }
        written += *sent;
    }

    // Read until the reply's line has ended, however TCP cut it, within the bytes the handshake allows. A
    // controller that hangs up after a reply without a line end is taken at its word.
    std::array<char, kHandshakeReceiveBytes> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = receive_by(fd, std::span(buffer).subspan(filled), deadline);
        if (!got && got.error().kind() == IoErrorKind::WouldBlock) {
            return std::unexpected(filled > 0 ? answer_unended(config.timeout(), filled)
                                              : handshake_unanswered(config.timeout()));
        }
        if (!got) return std::unexpected(exchange_failed(kReading, std::move(got.error())));
        if (*got == 0) {
            if (filled > 0) break;
            return std::unexpected(RmiError::io(IoError::with_message(
                IoErrorKind::UnexpectedEof,
                "The controller closed the handshake connection without answering")));
        }
        const std::string_view arrived(buffer.data() + filled, *got);
        filled += *got;
        if (arrived.find('\n') != std::string_view::npos) break;
    }
    auto lines = rmi_string_reader(std::string_view(buffer.data(), filled));
    if (!lines) return std::unexpected(std::move(lines.error()));
    KV_LOG(log::Level::Debug, kDriverTarget, "Connect response", {"response", lines->debug_text()});
    if (lines->kind() != VariadicString::Kind::Single) {
        return std::unexpected(RmiError::packet_structure("Expected single response from FRC_Connect, got: " +
                                                          lines->debug_text()));
    }
    auto reply = FrcConnectResponse::from_json_text(lines->lines.front());
    if (!reply) return std::unexpected(json_failure(reply.error()));

    if (reply->error_id != 0) {
        const RmiProtocolError refused = RmiProtocolError::from_reported(reply->error_id);
        KV_LOG(log::Level::Error, kDriverTarget, "RMI connect rejected by robot", {"error", refused.text()});
        return std::unexpected(RmiError::protocol(refused));
    }
    const uint8_t major = saturate_version(reply->major_version);
    const uint8_t minor = saturate_version(reply->minor_version);
    if (auto ok = check_robot_major(major, config.expected_major_version()); !ok) {
        KV_LOG(log::Level::Error, kDriverTarget, "RMI version mismatch", {"robot_major", major},
               {"robot_minor", minor}, {"expected_major", config.expected_major_version()});
        return std::unexpected(std::move(ok.error()));
    }
    return *reply;
}


// The family and packet name of a request object, or of a reply object that does not read: the first family
// key holding a string, in the order the envelope reader tries them.
std::optional<std::pair<RequestFamily, std::string_view>> named_family(const json::Value& object) {
    constexpr std::array<RequestFamily, 3> kFamilies = {RequestFamily::Communication, RequestFamily::Command,
                                                        RequestFamily::Instruction};
    for (std::size_t k = 0; k < kFamilyKeys.size(); ++k) {
        const json::Value* v = object.find(kFamilyKeys[k]);
        if (v != nullptr && v->is_string()) return std::pair{kFamilies[k], std::string_view(v->get_string())};
    }
    return std::nullopt;
}

// The packet name of a request object.
std::optional<std::string_view> packet_name_of(const json::Value& object) {
    if (auto named = named_family(object)) return named->second;
    return std::nullopt;
}

// Whether the object's "Command" member, when it has one, is the name of a command of the protocol. Commands
// carry no number: a command reply is pinned by its name alone, and a name spoilt on the way (a letter
// wrong, bytes that are not UTF-8) names no request at all.
bool command_name_known(const json::Value& object) {
    const json::Value* name = object.find("Command");
    if (name == nullptr) return true;
    if (!name->is_string()) return false;
    return std::ranges::find(kReplyPacketNames, std::string_view(name->get_string())) != kReplyPacketNames.end();
}

}  // namespace

std::expected<ResponsePacket, UnreadReply> RmiPackets::decode_reply(std::string_view line) {
    auto reply = ResponsePacket::from_json(line);
    if (reply) return std::move(*reply);
    UnreadReply unread{json_failure(reply.error()), ReplyTarget{}, {}, 0};
    // A number beyond any range is an unreadable field like any other: it fails the request the line names,
    // so the line is read once more for its names only.
    auto value = json::parse_complete_saturating(line);
    if (!value || !value->is_object() || !command_name_known(*value)) return std::unexpected(std::move(unread));
    const auto named = named_family(*value);
    if (!named) return std::unexpected(std::move(unread));
    const auto [family, name] = *named;
    std::optional<uint32_t> sequence_id;
    if (const json::Value* number = value->find("SequenceID"))
        if (auto n = json::as_u32(*number)) sequence_id = *n;
    if (family == RequestFamily::Communication && (name == "FRC_SystemFault" || name == "FRC_Terminate")) {
        // A notice names an instruction only by a number other than 0, as when it reads.
        if (name == "FRC_SystemFault" && sequence_id.value_or(0) != 0)
            unread.target = ReplyTarget{RequestFamily::Instruction, *sequence_id};
        else
            unread.target.notice = true;
        return std::unexpected(std::move(unread));
    }
    if (family == RequestFamily::Instruction) {
        if (!sequence_id) return std::unexpected(std::move(unread));  // names no instruction
        unread.target = ReplyTarget{family, *sequence_id};
    } else {
        unread.target = ReplyTarget{family};
    }
    unread.name = std::string(name);
    // The error-reading reply's own number describes the error it reports, as when it reads.
    if (const json::Value* error_id = value->find("ErrorID"); error_id != nullptr && name != "FRC_ReadError")
        unread.error_id = json::as_u32(*error_id).value_or(0);
    return std::unexpected(std::move(unread));
}

void RmiPackets::renumber(std::string& line, SendPacket& packet, uint32_t number) {
    packet.set_sequence_id(number);
    // The line is the writer's compact object: the number follows the instruction's name, whose text is a
    // fixed packet name.
    static constexpr std::string_view kKey = "\"SequenceID\":";
    const std::size_t key = line.find(kKey);
    if (key == std::string::npos) return;
    const std::size_t digits = key + kKey.size();
    std::size_t end = digits;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    line.replace(digits, end - digits, std::to_string(number));
}

ReplyTarget RmiPackets::target_of(const ResponsePacket& reply) {
    if (const auto* instruction = std::get_if<InstructionResponse>(&reply.v))
        return ReplyTarget{RequestFamily::Instruction, instruction->sequence_id()};
    if (std::holds_alternative<CommandResponse>(reply.v)) return ReplyTarget{RequestFamily::Command};
    const auto& communication = std::get<CommunicationResponse>(reply.v);
    constexpr ReplyTarget kNotice{std::nullopt, 0, true};
    if (const auto* fault = std::get_if<FrcSystemFaultResponse>(&communication.v)) {
        if (fault->sequence_id == 0) return kNotice;
        return ReplyTarget{RequestFamily::Instruction, fault->sequence_id};
    }
    if (std::holds_alternative<FrcTerminateResponse>(communication.v)) return kNotice;
    return ReplyTarget{RequestFamily::Communication};
}

// ---- connection life

std::expected<FrcConnectResponse, RmiError> RmiDriver::connect(std::optional<ThreadConfig> thread_config) {
    const std::string addr = config_.address_text();
    KV_LOG(log::Level::Info, kDriverTarget, "Attempting to connect RmiDriver", {"addr", addr});
    if (connection_) {
        KV_LOG(log::Level::Warn, kDriverTarget, "RmiDriver::connect called but already connected",
               {"addr", addr});
        return std::unexpected(RmiError::packet_structure("Driver already started"));
    }
    auto [sender, receiver] = make_channel<RmiRunnerMessage>();

    // The configured time-out bounds the whole connect, both TCP connects included: an address that drops
    // connection attempts would otherwise hold the caller for the system's limit, minutes.
    if (config_.timeout().is_zero())
        return std::unexpected(RmiError::io(IoError::with_message(IoErrorKind::InvalidInput,
                                                                  "cannot set a 0 duration timeout")));
    const Deadline deadline = deadline_after(config_.timeout());
    auto sock = connect_blocking(SocketTarget{config_.address(), kHandshakePort}, deadline);
    if (!sock)
        return std::unexpected(
            connect_failed(false, kHandshakePort, sock.error(), deadline, config_.timeout()));
    auto reply = handshake(config_, sock->get(), deadline);
    if (!reply) return std::unexpected(std::move(reply.error()));

    // Made here, so a data port that refuses or never answers fails the connect instead of the first send.
    auto data = connect_finished(SocketTarget{config_.address(), reply->port_number}, deadline);
    if (!data)
        return std::unexpected(
            connect_failed(true, reply->port_number, data.error(), deadline, config_.timeout()));

    ThreadHandle owner = ThreadHandle::create();
    auto sequence_counter = std::make_shared<std::atomic<uint32_t>>(0);  // each connection numbers from 1
    auto started = RmiRunner::start(std::move(*data), owner.to_pass_in(), std::move(receiver), config_,
                                    std::move(thread_config), telemetry_, sequence_counter);
    if (!started) return std::unexpected(std::move(started.error()));
    owner.set_handle(std::move(started->thread));
    owner.set_poll_waker(std::move(started->waker));

    connection_.emplace(Connection{std::move(sender), std::move(started->errored),
                                   std::move(sequence_counter), std::make_shared<std::atomic<bool>>(false),
                                   saturate_version(reply->major_version),
                                   saturate_version(reply->minor_version), std::move(owner)});
    status_.publish({connection_->thread_handle.to_pass_in(), connection_->errored,
                     Version{connection_->robot_major, connection_->robot_minor, connection_->end_logged}});
    KV_LOG(log::Level::Info, kDriverTarget, "RmiDriver connected", {"addr", addr});
    return *reply;  // the handshake socket closes here
}

std::expected<RmiResponseHandle, RmiError> RmiDriver::disconnect() {
    std::optional<Connection> taken = std::exchange(connection_, std::nullopt);
    if (!taken) return std::unexpected(RmiError::disconnected());
    status_.withdraw();
    const std::string addr = config_.address_text();
    KV_LOG(log::Level::Info, kDriverTarget, "RmiDriver disconnecting", {"addr", addr});

    const SendPacket request{Communication{FrcDisconnect{}}};
    RmiResponseHandle handle(request.packet_name());
    std::string line = rmi_string_writer(json::write_compact(request.to_json()));
    if (!taken->sender.send(RmiRunnerMessage::final_line(std::move(line), handle, true))) {
        taken.reset();  // joins the runner, which has ended already
        return std::unexpected(closed_channel());
    }
    taken->thread_handle.join();
    KV_LOG(log::Level::Info, kDriverTarget, "RmiDriver disconnected", {"addr", addr});
    return handle;
}

void RmiDriver::log_end_once(std::atomic<bool>& logged) const {
    if (logged.exchange(true)) return;
    KV_LOG(log::Level::Error, kDriverTarget, "RMI runner thread is dead, connection lost",
           {"addr", config_.address_text()});
}

const RmiDriver::Connection* RmiDriver::get_connection() const {
    if (!connection_) return nullptr;
    if (!connection_->thread_handle.is_alive()) {
        log_end_once(*connection_->end_logged);
        return nullptr;
    }
    return &*connection_;
}

bool RmiDriver::is_connected() const {
    enum class Seen { None, Alive, Ended };
    std::shared_ptr<std::atomic<bool>> end_logged;
    const Seen seen = status_.read([&](const auto* view) {
        if (view == nullptr) return Seen::None;
        if (view->alive()) return Seen::Alive;
        end_logged = view->extra.end_logged;
        return Seen::Ended;
    });
    if (seen == Seen::Ended && end_logged) log_end_once(*end_logged);
    return seen == Seen::Alive;
}

bool RmiDriver::has_connection_errored() const {
    return status_.read([](const auto* view) { return view != nullptr && view->has_errored(); });
}

std::optional<std::pair<uint8_t, uint8_t>> RmiDriver::version() const {
    return status_.read([](const auto* view) -> std::optional<std::pair<uint8_t, uint8_t>> {
        if (view == nullptr) return std::nullopt;
        return std::pair{view->extra.major, view->extra.minor};
    });
}

// ---- send path

std::expected<RmiResponseHandle, RmiError> RmiDriver::send_generic(SendPacket packet) {
    Connection* conn = get_connection();
    if (conn == nullptr) return std::unexpected(RmiError::disconnected());
    // The writers put null in place of NaN and infinities, and what a controller makes of a null target is
    // not ours to guess: such a request is refused before it takes a number.
    if (auto key = packet.non_finite_key()) return std::unexpected(RmiError::non_finite(*key));
    std::atomic<uint32_t>& counter = *conn->sequence_counter;
    RequestKey key = RequestKey::communication();
    uint32_t previous = 0;  // the counter before an instruction took its number
    if (const auto* command = std::get_if<Command>(&packet.v)) {
        key = std::holds_alternative<FrcAbort>(command->v) ? RequestKey::abort() : RequestKey::command();
    } else if (std::holds_alternative<Instruction>(packet.v)) {
        // Taken now, so the line carries it; handed back below if the request is refused before the wire.
        previous = counter.fetch_add(1);
        key = RequestKey::instruction(number_after(previous));
        packet.set_sequence_id(key.sequence_id);
    }
    // A refused instruction hands its number back: the controller refuses an instruction whose number skips
    // one. Callers serialise, so nobody has taken a number since; were one to, a gap is better than a number
    // used twice.
    auto refuse = [&](RmiError error) -> std::expected<RmiResponseHandle, RmiError> {
        if (key.family == RequestFamily::Instruction) {
            uint32_t after = previous + 1;  // wraps as the counter did
            counter.compare_exchange_strong(after, previous);
        }
        return std::unexpected(std::move(error));
    };
    RmiResponseHandle handle(packet.packet_name());

    const json::Value object = packet.to_json();
    if (!object.is_object()) return refuse(RmiError::packet_structure("Packet did not serialize to a JSON object"));
    const auto name = packet_name_of(object);
    if (!name) return refuse(RmiError::packet_structure("Packet does not contain a valid name field"));
    std::vector<std::string_view> names;
    names.reserve(object.get_object().size() + 1);
    for (const auto& member : object.get_object()) names.push_back(member.first);
    names.push_back(*name);
    if (auto gates = validate_feature_gates(*name, names, conn->robot_major, config_.software_options());
        !gates) {
        return refuse(RmiError::feature_gate(gates.error().text()));
    }

    std::string compact = json::write_compact(object);
    if (log::enabled(log::Level::Debug)) {
        // Numbers as on the wire: read back from the compact text, whose 32-bit floats are widened.
        auto wire = json::parse_complete(compact);
        KV_LOG(log::Level::Debug, kDriverTarget, "Sending packet to runner",
               {"packet", json::write_pretty(wire ? *wire : object)});
    }
    compact.append("\r\n");  // the framed line, without a second copy of the text
    if (!conn->sender.send(RmiRunnerMessage::request(std::move(compact), std::move(packet), handle, key))) {
        // The runner ended between the look at its alive flag and now: the same event as that look failing.
        log_end_once(*conn->end_logged);
        return refuse(RmiError::disconnected());
    }
    // Once queued the request is accepted: the runner takes queued lines on every pass, so a failed wake-up
    // only delays it.
    if (auto woken = conn->thread_handle.wake(); !woken) {
        KV_LOG(log::Level::Warn, kDriverTarget, "Failed to wake RMI runner",
               {"error", woken.error().display()});
    }
    return handle;
}

std::expected<RmiResponseHandle, RmiError> RmiDriver::send_full_reset(Duration wait_limit, Loan* loan) {
    const Command steps[] = {Command{FrcReset{}}, Command{FrcAbort{}}};
    // The connection the sequence began on, kept alive so that no later one can pass for it: one made by
    // another thread while the driver was lent must not get the rest (its abort would cancel motions
    // queued there).
    const auto began_on = connection_ ? connection_->sequence_counter : nullptr;
    for (const Command& step : steps) {
        auto handle = send_generic(SendPacket{step});
        if (!handle) return handle;
        // Reply, controller error or time-out: the sequence goes on. A disconnect meanwhile ends the wait
        // and the sequence.
        const bool held = while_lent(loan, [&] { (void)handle->wait_timeout(wait_limit); });
        // An interrupted caller wants out: the remaining requests are not sent.
        if (!held || InterruptScope::pending()) return std::unexpected(RmiError::timeout());
        if (!connection_ || connection_->sequence_counter != began_on)
            return std::unexpected(RmiError::disconnected());
    }
    return send_generic(SendPacket{Command{FrcReset{}}});
}

}  // namespace kelvane::rmi
