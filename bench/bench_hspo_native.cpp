// The native side of the HSPO receive benchmark: a sender that sends joint datagrams over loopback at a
// fixed rate, and a minimal receiver that reads and parses them.
//
//   bench_hspo_native tx SOURCES PORT RATE SECONDS
//   bench_hspo_native rx SOURCES PORT IDLE_SECONDS
//
// SOURCES is one IPv4 address, or several joined by commas: one controller each.
// tx: from the SOURCES to 127.0.0.1:PORT, RATE datagrams a second in all for SECONDS, paced by the
// monotonic clock (what is due goes out in batches of up to 64 per sendmmsg; ahead of time the sender
// sleeps 20 µs). The sources take turns, one datagram each, so each sends RATE / n a second spread evenly
// in time, a stream of its own: its index counts up from 1 by one per datagram, its clock is the µs since
// the start at which the datagram was due. One source: a socket bound to it (index k and clock k * 1e6 /
// RATE). Several: one socket, each datagram's source address set by IP_PKTINFO, so a batch of datagrams
// to many sources is still one sendmmsg. Prints one line of JSON: datagrams sent, send errors, seconds taken.
// rx: binds 127.0.0.1:PORT, prints "ready", reads with recvmmsg (64 at a time, blocking), keeps datagrams
// from one of the SOURCES, of the joint type, at least 60 bytes and with an index above the last its
// source gave, reads their header and the nine joints; ends once IDLE_SECONDS pass without a datagram
// after the first one. Prints one line of JSON: datagrams kept, process CPU time (user + system) in
// microseconds from "ready" to the end, and how many sources were heard.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatch = 64;
constexpr size_t kJointSize = 60;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_hspo_native: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
        std::fprintf(stderr, "bench_hspo_native: not an IPv4 address: %s\n", ip);
        std::exit(2);
    }
    return a;
}

// "a,b,c" as addresses in network order.
std::vector<in_addr_t> source_list(const char* text) {
    std::vector<in_addr_t> out;
    std::string_view rest(text);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string one(rest.substr(0, comma));
        out.push_back(loopback(one.c_str(), 0).sin_addr.s_addr);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

void put32(uint8_t* p, uint32_t v) {
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

void joint_datagram(uint8_t* d, uint32_t index, uint32_t clock) {
    std::memset(d, 0, kJointSize);
    put32(d, 3);
    put32(d + 4, index);
    put32(d + 8, clock);
    d[12] = 0;
    d[13] = 4;  // joint angles
    d[15] = 1;  // motion group 1
    for (int j = 0; j < 9; ++j) put32(d + 16 + 4 * j, std::bit_cast<uint32_t>(0.001f * static_cast<float>(index % 1000 + j)));
}

double cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

int transmit(const char* sources, uint16_t port, double rate, double seconds) {
    const std::vector<in_addr_t> from_ips = source_list(sources);
    const size_t n_src = from_ips.size();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (n_src == 1) {
        sockaddr_in from = loopback("0.0.0.0", 0);
        from.sin_addr.s_addr = from_ips[0];
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) die("bind");
    }
    sockaddr_in to = loopback("127.0.0.1", port);
    const uint64_t total = static_cast<uint64_t>(rate * seconds);
    const double step_us = 1e6 / rate;
    std::vector<std::array<uint8_t, kJointSize>> bufs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    struct Control {
        alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    std::vector<Control> controls(kBatch);
    uint64_t sent = 0, errors = 0;
    const auto start = Clock::now();
    while (sent < total) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate) + 1);
        if (due <= sent) {
            const timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
            continue;
        }
        const size_t n = std::min<uint64_t>(kBatch, due - sent);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t k = sent + i + 1;
            const uint64_t index = (k - 1) / n_src + 1;
            joint_datagram(bufs[i].data(), static_cast<uint32_t>(index), static_cast<uint32_t>(k * step_us));
            iov[i] = {bufs[i].data(), kJointSize};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (n_src > 1) {
                msgs[i].msg_hdr.msg_control = controls[i].bytes;
                msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
                cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info{};
                info.ipi_spec_dst.s_addr = from_ips[(k - 1) % n_src];
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
            }
        }
        const int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            ++errors;  // the datagrams count as sent and lost
            sent += n;
            continue;
        }
        sent += static_cast<uint64_t>(r);
        if (static_cast<size_t>(r) < n) ++errors;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"sent\": %llu, \"send_errors\": %llu, \"secs\": %.3f}\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(errors), took);
    close(fd);
    return 0;
}

int receive(const char* sources, uint16_t port, double idle_secs) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in at = loopback("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) die("bind");
    // Each source's last index, found by its address.
    std::unordered_map<in_addr_t, uint32_t> last_index;
    for (const in_addr_t ip : source_list(sources)) last_index.emplace(ip, 0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(idle_secs);
    tv.tv_usec = static_cast<suseconds_t>((idle_secs - static_cast<double>(tv.tv_sec)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::array<uint8_t, 2048>> bufs(kBatch);
    std::vector<sockaddr_in> names(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    uint64_t kept = 0;
    float sink = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    const double cpu_start = cpu_us();
    while (true) {
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &names[i];
            msgs[i].msg_hdr.msg_namelen = sizeof names[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (kept > 0) break;
                continue;
            }
            die("recvmmsg");
        }
        for (int i = 0; i < r; ++i) {
            const uint8_t* d = bufs[i].data();
            if (msgs[i].msg_len < kJointSize || d[12] != 0 || d[13] != 4) continue;
            const auto from = last_index.find(names[i].sin_addr.s_addr);
            if (from == last_index.end()) continue;
            const uint32_t index = get32(d + 4);
            if (index <= from->second) continue;
            from->second = index;
            for (int j = 0; j < 9; ++j) sink += std::bit_cast<float>(get32(d + 16 + 4 * j));
            ++kept;
        }
    }
    const double cpu = cpu_us() - cpu_start;
    size_t heard = 0;
    for (const auto& [ip, index] : last_index) heard += index > 0 ? 1 : 0;
    std::printf("{\"received\": %llu, \"cpu_us\": %.0f, \"sources_heard\": %zu, \"sink\": %d}\n",
                static_cast<unsigned long long>(kept), cpu, heard, sink > 0 ? 1 : 0);
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "tx")
        return transmit(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atof(argv[4]), std::atof(argv[5]));
    if (argc == 5 && std::string(argv[1]) == "rx")
        return receive(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::atof(argv[4]));
    std::fprintf(stderr,
                 "usage: bench_hspo_native tx SOURCES PORT RATE SECONDS\n"
                 "       bench_hspo_native rx SOURCES PORT IDLE_SECONDS\n"
                 "SOURCES: IPv4 addresses joined by commas\n");
    return 2;
}
