// TCP socket operations shared by the drivers: an owned descriptor, connects, options, and sends and receives
// that retry on signals.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "common/ip_address.hpp"
#include "common/slot.hpp"
#include "common/thread_util.hpp"

namespace kelvane {

// An owned file descriptor, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

// A controller endpoint: its address and a TCP port (IPv6 with flow information and scope 0).
struct SocketTarget {
    IpAddress address;
    uint16_t port = 0;
};

// A blocking socket, connected. The connect is waited on until writable and its SO_ERROR read, in slices with
// the thread's interrupt check run between them, until `deadline` at the latest (ETIMEDOUT then): an address
// that drops the attempt would otherwise hold the caller for the system's own limit, minutes.
std::expected<Fd, IoError> connect_blocking(const SocketTarget& target, Deadline deadline = std::nullopt);

// The same, for a socket that stays non-blocking once connected.
std::expected<Fd, IoError> connect_finished(const SocketTarget& target, Deadline deadline = std::nullopt);

// A non-blocking socket whose connect completes in the background (seen as the first writable event).
std::expected<Fd, IoError> connect_nonblocking(const SocketTarget& target);

// SO_SNDTIMEO then SO_RCVTIMEO. A zero duration is refused: the socket layer reads it as "no time-out".
std::expected<void, IoError> set_send_receive_timeouts(int fd, Duration timeout);
std::expected<void, IoError> set_nodelay(int fd);
std::expected<void, IoError> shutdown_both(int fd);

// Waits until `fd` has something to read (data, its end, or an error), looking at it in slices with the
// thread's interrupt check run between them. False when the deadline passed or the check interrupted.
std::expected<bool, IoError> await_readable(int fd, Deadline deadline);

// One receive (n = 0 at the end of the stream) or one send with MSG_NOSIGNAL; a call interrupted by a signal
// is repeated. The error is the errno value (EAGAIN when the call would block).
std::expected<std::size_t, int> recv_some(int fd, std::span<char> buffer);
std::expected<std::size_t, int> send_some(int fd, std::string_view bytes);
// One send of several pieces in order, as if they were one buffer (at most IOV_MAX pieces).
std::expected<std::size_t, int> send_some_gathered(int fd, std::span<const iovec> pieces);

}  // namespace kelvane
