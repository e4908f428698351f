// The native floor of the Stream Motion control-loop benchmark: one thread, one blocking UDP socket,
// no library. It starts the stream, then for each cycle takes the newest status waiting, sleeps 1.5
// cycles where told to (a late cycle), and answers that status at once with a set-point numbered
// like it: J1 the cycle's index, J2 the number of the status it was computed from, the last one
// flagged last. Then it stops the stream.
//
//     bench_stmo_floor HOST PERIOD_SECONDS CYCLES [LATE_CYCLE,...]
//
// Prints one JSON line: set-points sent, and how many went out late (after the controller's next
// status had already come).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kControllerPort = 60015;
constexpr uint32_t kStatusType = 0;
constexpr uint32_t kVersionType = 6;

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void send_header(int fd, uint32_t type, uint32_t version) {
    uint8_t b[8];
    put32(b, type);
    put32(b + 4, version);
    if (::send(fd, b, sizeof b, 0) != sizeof b) die("send");
}

// A single-precision joint set-point (64 bytes).
void send_setpoint(int fd, uint32_t version, uint32_t seq, bool last, float j1, float j2) {
    uint8_t b[64] = {};
    put32(b, 1);
    put32(b + 4, version);
    put32(b + 8, seq);
    b[12] = last ? 1 : 0;
    b[18] = 1;  // joint angles
    b[26] = 0xFF;
    b[27] = 0xFF;
    uint32_t bits;
    std::memcpy(&bits, &j1, 4);
    put32(b + 28, bits);
    std::memcpy(&bits, &j2, 4);
    put32(b + 32, bits);
    if (::send(fd, b, sizeof b, 0) != sizeof b) die("send");
}

// The newest status number among the datagrams waiting; blocks for the first one when `block`.
std::optional<uint32_t> newest_status(int fd, bool block, uint32_t& version) {
    std::optional<uint32_t> newest;
    uint8_t buf[2048];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, block && !newest ? 0 : MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return newest;
            die("recv");
        }
        if (n >= 8 && get32(buf) == kVersionType) version = get32(buf + 4);
        if (n >= 12 && get32(buf) == kStatusType) newest = get32(buf + 8);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PERIOD_SECONDS CYCLES [LATE_CYCLE,...]\n", argv[0]);
        return 2;
    }
    const double period = std::atof(argv[2]);
    const int cycles = std::atoi(argv[3]);
    std::set<int> late;
    if (argc > 4) {
        std::string list = argv[4];
        size_t at = 0;
        while (at < list.size()) {
            const size_t comma = list.find(',', at);
            late.insert(std::atoi(list.substr(at, comma - at).c_str()));
            at = comma == std::string::npos ? list.size() : comma + 1;
        }
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kControllerPort);
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) die("address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");

    uint32_t version = 0;
    send_header(fd, 0, 3);             // start
    send_header(fd, kVersionType, 3);  // version number request
    while (version == 0) newest_status(fd, true, version);

    const auto sleep_late = std::chrono::duration<double>(1.5 * period);
    int sent = 0;
    int late_count = 0;
    std::optional<uint32_t> carried;  // a newer status read while checking for lateness
    for (int i = 1; i <= cycles; ++i) {
        std::optional<uint32_t> s = newest_status(fd, !carried, version);
        if (!s) s = carried;
        if (!s) break;  // nothing for two seconds
        carried.reset();
        if (late.count(i)) std::this_thread::sleep_for(sleep_late);
        // Late when the next status is already here: the controller has moved on.
        if (auto next = newest_status(fd, false, version)) {
            ++late_count;
            carried = next;
        }
        send_setpoint(fd, version, *s, i == cycles, static_cast<float>(i), static_cast<float>(*s));
        ++sent;
    }
    send_header(fd, 2, version);  // stop
    std::printf("{\"sent\": %d, \"late\": %d}\n", sent, late_count);
    ::close(fd);
    return 0;
}
