// The HSPO broker thread (receive, stamp, decode, route, sweep) and the global broker slot.
#include "hspo/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/logging.hpp"
#include "common/poller.hpp"

namespace kelvane::hspo {

namespace {

using SteadyClock = std::chrono::steady_clock;
// A datagram longer than this is cut to its first 2048 bytes, and decode sees only those bytes.
constexpr size_t kRecvBuffer = 2048;
// If the control messages do not fit, the kernel sets MSG_CTRUNC, stamp_micros gives nothing, and
// handle falls back to the wall clock.
constexpr size_t kControlBuffer = 256;
constexpr size_t kMaxEvents = 256;
// Only events carrying this token mark the socket readable; any other event just ends the wait.
constexpr uint64_t kSocketToken = 0;
// The wait used before any registration. take_registrations only ever lowers it, never raises it.
constexpr auto kInitialWait = std::chrono::milliseconds(256);
// A zero wait would turn the loop into a spin; the sweep needs no finer grain than this.
constexpr auto kShortestWait = std::chrono::milliseconds(1);
// Datagrams read per loop turn: under a flood the turn still gets to registrations, the stop
// flag and the sweep.
constexpr size_t kReadsPerTurn = 64;
// How long a new receiver's constructor, or a restart on a port, waits for the broker thread.
constexpr auto kHandOverLimit = std::chrono::seconds(2);
// Packets a full queue discarded are reported at most this often per stream, counted together.
constexpr auto kDiscardReportPeriod = std::chrono::seconds(1);
// Indexed by the Packet variant's index, the same kind order the clocks and discards arrays use: 0
// TCP pose, 1 joints, 2 variables.
constexpr std::array<std::string_view, 3> kStreamNames = {"tcp", "joint", "var"};

// Logs what the full queues of a registration discarded: from each stream whose first unreported
// discard is at least a period old, or from every stream when `all`.
void report_discards(RobotSender& s, SteadyClock::time_point now, bool all) {
    for (size_t kind = 0; kind < s.discards.size(); ++kind) {
        auto& d = s.discards[kind];
        // Example: discards at 0.2 s and 0.9 s set since to 0.2 s. A sweep at 1.0 s finds them
        // only 0.8 s old and skips them. A sweep at 1.2 s logs a count of 2.
        if (d.count == 0 || (!all && now - d.since < kDiscardReportPeriod)) continue;
        KV_LOG(log::Level::Warn, kLogTarget, "HSPO queue full, packets discarded", {"ip", s.ip.to_string()},
               {"stream", kStreamNames[kind]}, {"discarded", d.count});
        // A zero count makes handle record a fresh since at the next discard, which starts a new
        // period.
        d.count = 0;
    }
}

std::optional<uint16_t> parse_port(std::string_view text) {
    // Accepts one to five decimal digits up to 65535. "123456" fails the length check, "65536"
    // fails the range check, and "80x" fails the end check. Leading zeros, as in "00080", pass.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// The map key is the address's raw bytes, so a datagram matches only registrations whose ip gives
// identical bytes().
std::string key_of(const IpAddress& ip) {
    auto b = ip.bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::chrono::nanoseconds to_nanos(Duration d) {
    // The largest whole-second count that still fits in nanoseconds alongside a sub-second part.
    // Longer time-outs saturate to nanoseconds::max() instead of overflowing.
    constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000) - 1;
    if (d.secs > kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

// The source of a datagram exactly as the socket reports it (no unmapping of IPv4-mapped
// addresses).
std::optional<IpAddress> source_ip(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(from);
        auto ip = IpAddress::from_packed(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4));
        if (ip) return *ip;
    } else if (from.ss_family == AF_INET6) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(from);
        auto ip = IpAddress::from_packed(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6.sin6_addr), 16));
        if (ip) return *ip;
    }
    return std::nullopt;
}

// The 128-bit product cannot overflow even for huge seconds, and the result saturates at
// UINT64_MAX. Example: 2 s and 1,500,999 ns give 2,001,500 µs.
uint64_t micros_of(int64_t secs, int64_t nanos) {
    const HostTime t = host_time_from(secs, nanos);
    const unsigned __int128 us = static_cast<unsigned __int128>(t.secs) * 1000000u + t.nanos / 1000u;
    return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

uint64_t wall_micros() {
    const HostTime t = host_now();
    // Clamps seconds to INT64_MAX because micros_of takes a signed count.
    return micros_of(static_cast<int64_t>(std::min<uint64_t>(t.secs, INT64_MAX)), t.nanos);
}

// The kernel's software receive stamp, when the control data holds a usable one.
std::optional<uint64_t> stamp_micros(msghdr& msg) {
    // A truncated control area may have lost or cut the stamp, so none is trusted.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
        // Skips a message too short to hold the whole scm_timestamping array.
        if (c->cmsg_len < CMSG_LEN(sizeof(scm_timestamping))) continue;
        scm_timestamping ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // ts[0] is the software stamp that SOF_TIMESTAMPING_SOFTWARE reports; the other slots are
        // left unread.
        const timespec& sw = ts.ts[0];
        // An all-zero software slot means the kernel supplied no software stamp in this message.
        if (sw.tv_sec == 0 && sw.tv_nsec == 0) continue;
        if (sw.tv_sec < 0 || sw.tv_nsec < 0 || sw.tv_nsec >= (int64_t{1} << 32)) continue;
        // Carries excess nanoseconds into seconds. Example: 5 s and 1,200,000,000 ns give 6 s and
        // 200,000,000 ns.
        const int64_t secs = sw.tv_sec + sw.tv_nsec / 1000000000;
        return micros_of(secs, sw.tv_nsec % 1000000000);
    }
    return std::nullopt;
}

// The broker thread's state after a successful set-up.
class BrokerLoop {
  public:
    // Takes over the socket descriptor, which the destructor closes, and the poller.
    BrokerLoop(Poller poller, int fd, bool stamps, Receiver<RobotSender> registrations,
               std::shared_ptr<std::atomic<bool>> stop)
        : poller_(std::move(poller)),
          fd_(fd),
          stamps_(stamps),
          registrations_(std::move(registrations)),
          stop_(std::move(stop)),
          buffer_(kRecvBuffer),
          control_(kControlBuffer) {}
    ~BrokerLoop() {
        // Registrations never taken in are closed too, so their waiting readers return.
        while (auto r = registrations_.try_recv()) r->close_queues();
        const auto now = SteadyClock::now();
        for (auto& [key, senders] : robots_) {
            for (auto& s : senders) {
                report_discards(s, now, true);
                s.close_queues();
            }
        }
        ::close(fd_);
    }
    BrokerLoop(const BrokerLoop&) = delete;
    BrokerLoop& operator=(const BrokerLoop&) = delete;

    // One turn runs wait, stop check, registrations, reads, then sweep. The stop flag is checked
    // right after the wait, so a wake from shut_down ends the loop before any more work.
    void run() {
        while (true) {
            // With datagrams left over from the last turn the wait only looks for other events.
            const auto wait = more_to_read_ ? std::chrono::milliseconds(0)
                                            : std::chrono::ceil<std::chrono::milliseconds>(wait_timeout_);
            auto events = poller_.wait(std::chrono::nanoseconds(wait));
            // Returning hands control back to broker_runtime, whose loop destructor then closes
            // every queue and the socket.
            if (stop_->load()) return;
            take_registrations();
            bool readable = more_to_read_;
            // A failed wait yields no events, and only leftover datagrams from the last turn can
            // trigger a read.
            if (events) {
                for (const PollEvent& ev : *events)
                    if (ev.token == kSocketToken && ev.readable) readable = true;
            }
            if (readable) read_socket();
            sweep();
        }
    }

  private:
    void take_registrations() {
        // Registrations for the same source address share one vector entry, and each entry
        // receives every datagram from that address.
        while (auto r = registrations_.try_recv()) {
            RobotSender s = std::move(*r);
            const auto wait = std::max<std::chrono::nanoseconds>(s.connection_timeout, kShortestWait);
            // Keeps the wait no longer than the shortest connection time-out seen, so sweep
            // notices a lapse in time. Example: registrations with 500 ms and 20 ms time-outs
            // leave a 20 ms wait.
            if (wait < wait_timeout_) wait_timeout_ = wait;
            if (s.telemetry) s.telemetry->on_start();
            // Settles the admission true only after the registration is fully set up, which lets
            // register_receiver return.
            s.admission.admit();
            robots_[key_of(s.ip)].push_back(std::move(s));
        }
    }

    // Reads until the socket would block or the turn's share is read (the edge-triggered
    // readiness is then not reported again: more_to_read_ carries it to the next turn).
    void read_socket() {
        // Cleared first: a drained, failed or errored read leaves it false, so the next wait
        // blocks.
        more_to_read_ = false;
        // EINTR retries and empty datagrams go through ++reads as well, so they count toward the
        // turn's share.
        for (size_t reads = 0;; ++reads) {
            if (reads == kReadsPerTurn) {
                more_to_read_ = true;
                return;
            }
            sockaddr_storage from{};
            ssize_t n = 0;
            std::optional<uint64_t> stamped;
            // recvmsg is needed only to get the control data for the kernel stamp; without stamps
            // the plain recvfrom suffices.
            if (stamps_) {
                iovec iov{buffer_.data(), buffer_.size()};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control_.data();
                msg.msg_controllen = control_.size();
                n = ::recvmsg(fd_, &msg, 0);
                if (n >= 0) stamped = stamp_micros(msg);
            } else {
                socklen_t len = sizeof from;
                n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                // Drained: the edge trigger will report the next arrival.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // Any other error ends the turn with more_to_read_ false, so reading resumes only
                // on the next readiness event.
                KV_LOG(log::Level::Error, kLogTarget, "HSPO broker socket recv error",
                       {"error", os_error_text(errno)});
                return;
            }
            if (n == 0) continue;
            handle(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)), from, stamped);
        }
    }

    void handle(std::span<const uint8_t> datagram, const sockaddr_storage& from, std::optional<uint64_t> stamped) {
        // The source is looked up before decoding, so datagrams from unregistered addresses are
        // never decoded.
        const auto ip = source_ip(from);
        if (!ip) return;
        auto it = robots_.find(key_of(*ip));
        if (it == robots_.end()) return;
        const auto now = SteadyClock::now();
        // The kernel stamp is preferred; without one, the time read here stands in for the arrival
        // time.
        const uint64_t host_us = stamped ? *stamped : wall_micros();
        const auto packet = decode(datagram);
        // An undecodable datagram leaves last_receive and connected untouched, so it does not
        // count as a sign of life.
        if (!packet) return;
        const size_t kind = packet->index();
        // Extracts what the stream clocks need. Variables packets carry no motion_group, so their
        // tag is 0.
        const auto [index, clock, tag] = std::visit(
            [](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                uint32_t group = 0;
                if constexpr (!std::is_same_v<P, VariablesPacket>) group = p.motion_group;
                return std::tuple{p.index, p.clock, group};
            },
            *packet);
        for (RobotSender& s : it->second) {
            // Marks the registration alive even when its stream clock then rejects the packet.
            s.last_receive = now;
            s.connected->store(true);
            // Splits the host time into seconds and nanoseconds. Example: 3,000,250 µs gives 3 s
            // and 250,000 ns.
            if (s.telemetry) s.telemetry->on_receive(*packet, host_us / 1000000, static_cast<uint32_t>(host_us % 1000000) * 1000);
            // Each registration runs its own clock for this kind. A rejection drops the packet for
            // that registration only.
            const auto stamp = s.accept_packet(kind, index, clock, host_us, tag);
            if (!stamp) continue;
            // The lambda takes the packet by value, so each registration stamps its own copy with
            // its own generation and sequence.
            const bool discarded = std::visit(
                [&](auto p) {
                    using P = std::decay_t<decltype(p)>;
                    p.generation = stamp->generation;
                    p.sequence = stamp->sequence;
                    if constexpr (std::is_same_v<P, TcpCartesianPositionPacket>) {
                        return push_counting(*s.tcp, std::move(p));
                    } else if constexpr (std::is_same_v<P, JointAnglesPacket>) {
                        return push_counting(*s.joint, std::move(p));
                    } else {
                        return push_counting(*s.var, std::move(p));
                    }
                },
                *packet);
            if (discarded) {
                auto& d = s.discards[kind];
                // Only the first unreported discard sets since, which report_discards then
                // measures the period from.
                if (d.count++ == 0) d.since = now;
            }
        }
    }

    // Pushes, and tells whether a full queue discarded a packet for it. A queue of capacity 0
    // hands packets only to a waiting consumer by design: what it lets go is no overflow.
    template <class P>
    static bool push_counting(DropOldestQueue<P>& q, P&& p) {
        return q.push(std::move(p)) && q.capacity() > 0;
    }

    // Refreshes each registration's connected flag from its last receive, then removes
    // registrations whose ReceiverState is gone. Example: with a 100 ms time-out and a last
    // datagram 150 ms ago, the flag goes false and last_receive is cleared, so it stays false
    // until the next datagram.
    void sweep() {
        const auto now = SteadyClock::now();
        for (auto it = robots_.begin(); it != robots_.end();) {
            auto& senders = it->second;
            for (RobotSender& s : senders) {
                report_discards(s, now, false);
                if (!s.last_receive) {
                    s.connected->store(false);
                } else if (now - *s.last_receive <= s.connection_timeout) {
                    s.connected->store(true);
                } else {
                    s.connected->store(false);
                    s.last_receive.reset();
                }
            }
            std::erase_if(senders, [&](RobotSender& s) {
                // An expired owner means no receiver holds the state any more. Its pending
                // discards are reported in full and its queues closed before the registration
                // goes.
                if (!s.owner.expired()) return false;
                report_discards(s, now, true);
                s.close_queues();
                return true;
            });
            // Drops the address entry once no registration is left for it, so later datagrams from
            // that address are ignored.
            it = senders.empty() ? robots_.erase(it) : std::next(it);
        }
    }

    Poller poller_;
    int fd_;
    bool stamps_;
    Receiver<RobotSender> registrations_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> control_;
    std::unordered_map<std::string, std::vector<RobotSender>> robots_;
    std::chrono::nanoseconds wait_timeout_ = kInitialWait;
    // Set when a turn stops at kReadsPerTurn. The edge-triggered poller will not report the data
    // still queued.
    bool more_to_read_ = false;
};

// A set-up failure, with the system's error where one caused it.
struct SetupFailure {
    BrokerThreadError error;
    std::optional<IoError> cause;

    // Example: a bind failure with a system cause renders as "<error>: <cause>".
    std::string display() const { return cause ? error.display() + ": " + cause->display() : error.display(); }
};

// Set-up order: thread configuration, poller, non-blocking socket, bind, optional stamps,
// edge-triggered registration, loop, then the waker hand-over. Failures before the loop exists
// close the socket here; after that the loop's destructor does it.
std::expected<void, SetupFailure> broker_runtime(const SocketAddr& addr, const std::optional<ThreadConfig>& config,
                                                 Receiver<RobotSender> registrations,
                                                 Sender<std::shared_ptr<Waker>> hand_over,
                                                 std::shared_ptr<std::atomic<bool>> stop) {
    using E = BrokerThreadError;
    if (config) configure_this_thread_print_failure(*config);
    auto poller = Poller::create(kMaxEvents);
    if (!poller) return std::unexpected(SetupFailure{E{E::FailedToCreatePoll{}}, std::nullopt});
    const int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A failed socket() is reported as FailedSocketBinding too, so create turns its cause into the
    // bind text as well.
    if (fd < 0) return std::unexpected(SetupFailure{E{E::FailedSocketBinding{}}, IoError::last_os_error()});
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) < 0) {
        SetupFailure failure{E{E::FailedSocketBinding{}}, IoError::last_os_error()};
        ::close(fd);
        return std::unexpected(std::move(failure));
    }
    bool stamps = true;
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    // Without kernel stamps the broker still runs: reads use recvfrom and times come from the wall
    // clock.
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) < 0) {
        stamps = false;
        KV_LOG(log::Level::Debug, kLogTarget, "HSPO kernel rx timestamps unavailable",
               {"error", os_error_text(errno)});
    }
    if (!poller->add(fd, kSocketToken, Interest::Read, Trigger::Edge)) {
        ::close(fd);
        return std::unexpected(SetupFailure{E{E::FailedSocketRegistry{}}, std::nullopt});
    }
    // Taken before the poller is moved into the loop.
    std::shared_ptr<Waker> waker = poller->waker();
    BrokerLoop loop(std::move(*poller), fd, stamps, std::move(registrations), std::move(stop));
    // If the waker cannot be sent, the loop is destroyed on return, which closes its queues and
    // the socket.
    if (!hand_over.send(std::move(waker))) return std::unexpected(SetupFailure{E{E::ChannelSend{}}, std::nullopt});
    {
        // Closing the hand-over channel here lets a waiting starter go on at once.
        auto done = std::move(hand_over);
    }
    // Returns only once the stop flag is seen, after which the loop destructor releases
    // everything.
    loop.run();
    return {};
}

std::mutex& server_mutex() {
    // Function-local statics are built on first use, with thread-safe initialization.
    static std::mutex m;
    return m;
}
std::unique_ptr<HspoBroker>& server_slot() {
    // Holds at most one broker, and is read or changed only under server_mutex().
    static std::unique_ptr<HspoBroker> slot;
    return slot;
}
// Threads of brokers destroyed without waiting, until a later start has seen them end: they may
// still hold the port that start is about to bind.
std::vector<std::shared_ptr<Slot<std::monostate, std::monostate>>>& leaving_threads() {
    static std::vector<std::shared_ptr<Slot<std::monostate, std::monostate>>> leaving;
    return leaving;
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    SocketAddr out;
    // The last colon splits off the port, so the colons of an IPv6 host stay in the host. Without
    // brackets, "::1:9000" leaves host "::1", which fails as IPv4.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        uint32_t scope = 0;
        const size_t pct = host.find('%');
        if (pct != std::string_view::npos) {
            const std::string_view s = host.substr(pct + 1);
            // Only a numeric scope is accepted: "[fe80::1%eth0]:9000" fails here.
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
            if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
            host = host.substr(0, pct);
        }
        // An embedded NUL would cut the c_str() passed to inet_pton, which would then parse only a
        // prefix.
        if (host.find('\0') != std::string_view::npos) return std::nullopt;
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(*port);
        sin6.sin6_scope_id = scope;
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &sin6.sin6_addr) != 1) return std::nullopt;
        std::memcpy(&out.storage, &sin6, sizeof sin6);
        out.length = sizeof sin6;
    } else {
        if (host.find('\0') != std::string_view::npos) return std::nullopt;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(*port);
        if (::inet_pton(AF_INET, std::string(host).c_str(), &sin.sin_addr) != 1) return std::nullopt;
        std::memcpy(&out.storage, &sin, sizeof sin);
        out.length = sizeof sin;
    }
    // Keeps the text exactly as given.
    out.text = std::string(text);
    return out;
}

namespace {

// A receiver's three clocks: a time mapped from the controller's clock lies between the receiver's
// creation and the moment asked.
std::array<std::shared_ptr<StreamClock>, 3> clocks_from_now(size_t capacity) {
    // All three clocks share the creation time and use wall_micros as their source of the current
    // time.
    const StreamClock::Life life{wall_micros(), &wall_micros};
    return {std::make_shared<StreamClock>(capacity, life), std::make_shared<StreamClock>(capacity, life),
            std::make_shared<StreamClock>(capacity, life)};
}

}  // namespace

ReceiverState::ReceiverState(IpAddress address, size_t capacity)
    : tcp(std::make_shared<DropOldestQueue<TcpCartesianPositionPacket>>(capacity)),
      joint(std::make_shared<DropOldestQueue<JointAnglesPacket>>(capacity)),
      var(std::make_shared<DropOldestQueue<VariablesPacket>>(capacity)),
      clocks(clocks_from_now(capacity)),
      ip(address) {}

// The registration copies the state's shared pointers but holds its owner only weakly, with no
// telemetry and a fresh admission.
RobotSender RobotSender::for_receiver(const std::shared_ptr<ReceiverState>& state, Duration connection_timeout) {
    return RobotSender{.connection_timeout = to_nanos(connection_timeout),
                       .last_receive = std::nullopt,
                       .connected = state->connected,
                       .tcp = state->tcp,
                       .joint = state->joint,
                       .var = state->var,
                       .clocks = state->clocks,
                       .telemetry = nullptr,
                       .ip = state->ip,
                       .owner = state,
                       .admission = Admission()};
}

std::optional<StreamClock::Stamp> RobotSender::accept_packet(size_t kind, uint32_t index, uint32_t clock,
                                                             uint64_t host_us, uint32_t tag) {
    // A kind outside the three clocks is dropped rather than indexed.
    if (kind >= clocks.size()) return std::nullopt;
    return clocks[kind]->accept_stamped(index, clock, host_us, tag);
}

void RobotSender::close_queues() {
    if (tcp) tcp->close();
    if (joint) joint->close();
    if (var) var->close();
}

std::expected<std::unique_ptr<HspoBroker>, std::string> HspoBroker::create(const SocketAddr& addr,
                                                                          std::optional<ThreadConfig> config) {
    // The flags and the finished slot are captured by shared pointer, so they outlive a broker
    // whose thread was detached.
    std::unique_ptr<HspoBroker> broker(new HspoBroker());
    auto [reg_tx, reg_rx] = make_channel<RobotSender>();
    auto [waker_tx, waker_rx] = make_channel<std::shared_ptr<Waker>>();
    broker->registrations_.emplace(std::move(reg_tx));
    auto bind_failure = std::make_shared<std::string>();
    auto thread = spawn_io_thread(
        "hspo_server", [addr, config, rx = std::move(reg_rx), tx = std::move(waker_tx), stop = broker->stop_,
                        errored = broker->errored_, clean = broker->ended_cleanly_, finished = broker->finished_,
                        bind_failure]() mutable {
            auto result = broker_runtime(addr, config, std::move(rx), std::move(tx), std::move(stop));
            if (!result) {
                KV_LOG(log::Level::Error, kLogTarget, "HSPO broker thread exited with error",
                       {"error", result.error().display()});
                if (std::holds_alternative<BrokerThreadError::FailedSocketBinding>(result.error().error.value) &&
                    result.error().cause)
                    *bind_failure = "Failed to bind socket to " + addr.text + ": " + result.error().cause->display();
                errored->store(true);
            }
            // Set on both the success and the error path. It stays false only if the lambda never
            // reaches this line.
            clean->store(true);
            finished->settle_value({});
        });
    // An empty error string means the thread never started; initialize_broker reports that as
    // NotInitialized.
    if (!thread) return std::unexpected(std::string());
    broker->thread_ = std::move(*thread);
    // Blocks until the thread sends its waker or drops the channel without one, which happens only
    // on a set-up failure.
    auto waker = waker_rx.recv();
    if (!waker) {
        // The thread failed its set-up and is ending: join it, so its error line is out and no
        // thread outlives the failed start.
        broker->thread_.join();
        // The bind text is empty unless the failure was FailedSocketBinding with a system cause.
        return std::unexpected(std::move(*bind_failure));
    }
    broker->waker_ = std::move(*waker);
    return broker;
}

HspoBroker::~HspoBroker() {
    // Reached with a running thread only when the process tears down its statics: let the
    // thread finish (woken, within one loop turn) rather than run on into a dismantled process.
    if (thread_.joinable()) {
        stop_->store(true);
        if (waker_) (void)waker_->fire();
        thread_.join();
    }
}

bool HspoBroker::add_robot(RobotSender record, size_t buffer_size) {
    KV_LOG(log::Level::Info, kLogTarget, "HSPO registering receiver", {"ip", record.ip.to_string()},
           {"buffer_size", buffer_size});
    // registrations_ is always set by create, so a false here means the send failed.
    if (!registrations_ || !registrations_->send(std::move(record))) return false;
    // The wake makes the thread take the registration now rather than after its current wait.
    if (waker_) (void)waker_->fire();
    return true;
}

void HspoBroker::shut_down(bool wait_for_thread) {
    KV_LOG(log::Level::Info, kLogTarget, "Destroying HSPO broker");
    // The flag is set before the wake, so the woken thread sees it at the check that follows its
    // wait.
    stop_->store(true);
    // Woken, the thread ends within one loop turn instead of waiting out its time-out.
    if (waker_) (void)waker_->fire();
    if (!thread_.joinable()) return;
    if (wait_for_thread) {
        thread_.join();
        // False after the join means the thread's lambda never reached its end.
        if (ended_cleanly_->load()) {
            KV_LOG(log::Level::Info, kLogTarget, "HSPO broker thread exited cleanly");
        } else {
            KV_LOG(log::Level::Error, kLogTarget, "HSPO broker thread panicked",
                   {"error", "the broker thread ended by an internal fault"});
        }
    } else {
        // A detached thread can still be waited on through finished(), which destroy_broker keeps
        // in leaving_threads.
        thread_.detach();
    }
}

std::expected<void, InitError> initialize_broker(std::string_view listen_on, std::optional<ThreadConfig> config) {
    // The address is parsed before the lock, and a running broker makes this a successful no-op
    // even for a different address.
    const auto addr = parse_socket_addr(listen_on);
    if (!addr) return std::unexpected(InitError{InitError::InvalidAddress, {}});
    std::lock_guard lock(server_mutex());
    if (server_slot()) return {};
    KV_LOG(log::Level::Info, kLogTarget, "Initializing HSPO broker", {"addr", addr->text});
    // A broker destroyed without waiting may still hold the port: its thread was woken and ends
    // within a loop turn.
    const Deadline patience = deadline_after(Duration{static_cast<uint64_t>(kHandOverLimit.count()), 0});
    for (const auto& finished : leaving_threads()) finished->wait_until(patience);
    // Threads that have not finished stay listed for the next start.
    std::erase_if(leaving_threads(), [](const auto& finished) { return finished->is_set(); });
    auto broker = HspoBroker::create(*addr, std::move(config));
    if (!broker) {
        if (broker.error().empty()) return std::unexpected(InitError{InitError::NotInitialized, {}});
        return std::unexpected(InitError{InitError::BindFailed, std::move(broker.error())});
    }
    server_slot() = std::move(*broker);
    KV_LOG(log::Level::Info, kLogTarget, "HSPO broker initialized");
    return {};
}

void destroy_broker(bool wait_for_thread) {
    std::lock_guard lock(server_mutex());
    // Moved out under the lock, so a later call sees no broker.
    std::unique_ptr<HspoBroker> broker = std::move(server_slot());
    if (!broker) return;
    // Recorded before shut_down detaches the thread.
    if (!wait_for_thread) leaving_threads().push_back(broker->finished());
    // The thread is then joined or detached, so the broker's destructor at scope end has nothing
    // to join.
    broker->shut_down(wait_for_thread);
}

bool has_broker_errored() {
    std::lock_guard lock(server_mutex());
    return server_slot() && server_slot()->has_errored();
}

std::shared_ptr<ReceiverState> register_receiver(const IpAddress& ip, size_t buffer_size, Duration connection_timeout) {
    std::lock_guard lock(server_mutex());
    if (!server_slot()) return nullptr;
    auto state = std::make_shared<ReceiverState>(ip, buffer_size);
    RobotSender record = RobotSender::for_receiver(state, connection_timeout);
    // The signal is fetched before the record, and its admission, is moved away.
    const auto admitted = record.admission.signal();
    if (!server_slot()->add_robot(std::move(record), buffer_size)) return nullptr;
    // Live on return: datagrams sent from now on are routed to it. The thread takes it in within
    // one loop turn; the bound only guards against a thread that no longer turns.
    // Not interruptible: signal handlers run under the broker mutex could deadlock against destroy_broker.
    const auto* outcome =
        admitted->wait_until(deadline_after(Duration{static_cast<uint64_t>(kHandOverLimit.count()), 0}));
    const auto* taken = outcome ? std::get_if<Admission::Signal::Value>(outcome) : nullptr;
    // A false value means the thread dropped the registration, so null is returned. A true value
    // or no answer by the deadline returns the state.
    if (taken != nullptr && !taken->value) return nullptr;
    return state;
}

}  // namespace kelvane::hspo
