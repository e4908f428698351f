// TCP socket operations shared by the drivers: connects, options, and sends and receives that retry on
// signals.
#include "common/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/interrupt.hpp"

namespace kelvane {

namespace {

// Room for either address family: `length` is the size of the structure actually written into
// `storage`, which is what connect must be given, and `family` picks the domain of the new socket.
struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

// Any family other than V4 takes the IPv6 branch, with flow information and scope left at 0. The
// port goes through htons, so 8080 (0x1F90) is stored as the bytes 0x1F then 0x90.
RawAddress raw_address(const SocketTarget& target) {
    RawAddress raw;
    const auto bytes = target.address.bytes();
    if (target.address.family() == IpAddress::Family::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(target.port);
        std::memcpy(&in.sin_addr, bytes.data(), 4);
        std::memcpy(&raw.storage, &in, sizeof in);
        raw.length = sizeof in;
        raw.family = AF_INET;
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(target.port);
        in6.sin6_flowinfo = 0;
        in6.sin6_scope_id = 0;
        std::memcpy(&in6.sin6_addr, bytes.data(), 16);
        std::memcpy(&raw.storage, &in6, sizeof in6);
        raw.length = sizeof in6;
        raw.family = AF_INET6;
    }
    return raw;
}

// Reads errno as it stands, so it must be called straight after the failing call, before anything
// else can overwrite errno.
IoError last_error() {
    return IoError::last_os_error();
}

// Waits for a connect begun on a non-blocking socket to end, and reads how it ended.
std::expected<void, IoError> finish_connect(int fd, Deadline deadline) {
    // Writability marks the end of the connect attempt, whether it succeeded or failed; the
    // outcome itself is read from SO_ERROR below.
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        // With an interrupt check installed, in slices with the check between them.
        int slice = InterruptScope::installed() ? static_cast<int>(kInterruptSlice.count()) : -1;
        // The time left is rounded up to whole milliseconds, so a poll never ends just before the
        // deadline: 2.3 ms left gives 3. It is capped by the slice, or by INT_MAX when no check is
        // installed. A deadline already passed gives 0, a poll that returns at once.
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            const int64_t cap = slice < 0 ? INT_MAX : slice;
            slice = static_cast<int>(std::clamp<int64_t>(left, 0, cap));
        }
        const int n = InterruptScope::unlocked([&] { return ::poll(&p, 1, slice); });
        // Any event ends the loop, POLLERR and POLLHUP included; SO_ERROR then tells a failure
        // apart from a connect.
        if (n > 0) break;
        if (n < 0 && errno != EINTR) return std::unexpected(last_error());
        // The interrupt is looked at before the deadline, so a wait that is both interrupted and
        // late reports EINTR.
        if (InterruptScope::poll()) return std::unexpected(IoError::from_os(EINTR));
        if (deadline && Clock::now() >= *deadline) return std::unexpected(IoError::from_os(ETIMEDOUT));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(last_error());
    // EISCONN counts as connected.
    if (err != 0 && err != EISCONN) return std::unexpected(IoError::from_os(err));
    return {};
}

// Seconds above LLONG_MAX are clamped, and nanoseconds are cut down to microseconds: 1.0000009 s
// gives 1 s and 0 µs, and 500 ns gives 0 and 0, which the line below raises to 1 µs.
timeval timeval_of(Duration d) {
    timeval tv{};
    tv.tv_sec = d.secs > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<time_t>(d.secs);
    tv.tv_usec = static_cast<suseconds_t>(d.nanos / 1000);
    // A zero timeval means "no time-out": a sub-microsecond time-out still has to time out.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

}  // namespace

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// On any failure the returned error drops the Fd, which closes the socket. Once O_NONBLOCK is
// cleared, later receives and sends block, bounded only by SO_SNDTIMEO and SO_RCVTIMEO if those
// are set.
std::expected<Fd, IoError> connect_blocking(const SocketTarget& target, Deadline deadline) {
    auto fd = connect_finished(target, deadline);
    if (!fd) return fd;
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(last_error());
    return fd;
}

std::expected<Fd, IoError> connect_finished(const SocketTarget& target, Deadline deadline) {
    auto fd = connect_nonblocking(target);
    if (!fd) return fd;
    if (auto done = finish_connect(fd->get(), deadline); !done) return std::unexpected(std::move(done.error()));
    return fd;
}

// A connect that completes at once returns the socket just the same; callers then see it writable
// on their first look.
std::expected<Fd, IoError> connect_nonblocking(const SocketTarget& target) {
    const RawAddress raw = raw_address(target);
    Fd fd(::socket(raw.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(last_error());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) == 0) return fd;
    // An interrupted non-blocking connect also carries on in the background.
    if (errno == EINPROGRESS || errno == EINTR) return fd;
    return std::unexpected(last_error());
}

std::expected<void, IoError> set_send_receive_timeouts(int fd, Duration timeout) {
    if (timeout.is_zero()) {
        return std::unexpected(IoError::invalid_input("cannot set a 0 duration timeout"));
    }
    // One value is used for both directions. If the receive option fails, the send time-out set
    // just before stays in place.
    const timeval tv = timeval_of(timeout);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_error());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, IoError> set_nodelay(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, IoError> shutdown_both(int fd) {
    if (::shutdown(fd, SHUT_RDWR) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<bool, IoError> await_readable(int fd, Deadline deadline) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // Unlike finish_connect, this always waits in slices, with or without an interrupt check
        // installed.
        int slice = static_cast<int>(kInterruptSlice.count());
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            slice = static_cast<int>(std::clamp<int64_t>(left, 0, slice));
        }
        const int n = InterruptScope::unlocked([&] { return ::poll(&p, 1, slice); });
        // POLLERR and POLLHUP also give true, so the caller's next receive meets the error or the
        // end of the stream.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return std::unexpected(last_error());
        // An interrupt and a passed deadline both give false; the return value does not tell them
        // apart.
        if (InterruptScope::poll()) return false;
        if (deadline && Clock::now() >= *deadline) return false;
    }
}

std::expected<std::size_t, int> recv_some(int fd, std::span<char> buffer) {
    for (;;) {
        // An empty buffer also returns 0, which reads the same as the end of the stream.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::size_t, int> send_some(int fd, std::string_view bytes) {
    for (;;) {
        // With MSG_NOSIGNAL, a peer that has closed gives EPIPE rather than SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

// A send may stop partway through a piece; the caller has to advance the pieces by the count
// returned.
std::expected<std::size_t, int> send_some_gathered(int fd, std::span<const iovec> pieces) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces.data());
    msg.msg_iovlen = pieces.size();
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace kelvane
