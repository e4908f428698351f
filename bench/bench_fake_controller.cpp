// A fast fake controller for the request-path benchmark: one thread, epoll, every request answered at
// once, the replies to one read sent in one send. `rmi`: the handshake on port 16001 names a data port on
// which every request line gets a status reply. `hmi`: port 60008, the INIT message gets its
// acknowledgement and every other request an empty reply carrying its sequence number.
//
//   bench_fake_controller rmi|hmi [first-host]
//
// Binds the first free 127.0.0.N from first-host upwards (controller ports are fixed) and prints
// "ready 127.0.0.N" once it listens. Serves until killed. Bytes are written out by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr uint16_t kHandshakePort = 16001;
constexpr uint16_t kHmiPort = 60008;
constexpr std::size_t kHmiFixed = 56;

enum class Role { Handshake, Data, Hmi };

struct Conn {
    Role role;
    std::string in;
    std::string out;
};

const std::string kStatusReply =
    "{\"Command\":\"FRC_GetStatus\",\"ErrorID\":0,\"ServoReady\":1,\"TPMode\":0,\"RMIMotionStatus\":0,"
    "\"ProgramStatus\":0,\"SingleStepMode\":0,\"NumberUTool\":10,\"NumberUFrame\":9}\r\n";
const std::string kDisconnectReply = "{\"Communication\":\"FRC_Disconnect\",\"ErrorID\":0}\r\n";

int listen_on(const char* host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void put16(std::string& s, std::size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& s, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The HMI header (42 bytes, little-endian): pkt_type@0, seq1@2, text_len@4, operation1@8, operation2@16,
// seq2@30, msg_type@31, then a 14-byte body of zeros.
std::string hmi_reply(uint16_t pkt_type, uint16_t seq, uint32_t op1, uint32_t op2, uint8_t msg_type) {
    std::string m(kHmiFixed, '\0');
    put16(m, 0, pkt_type);
    put16(m, 2, seq);
    put32(m, 8, op1);
    put32(m, 16, op2);
    m[30] = static_cast<char>(seq & 0xFF);
    m[31] = static_cast<char>(msg_type);
    return m;
}

// Appends the replies to every complete request in `c.in` to `c.out`; false to close the connection.
bool answer(Conn& c, uint16_t data_port) {
    if (c.role == Role::Hmi) {
        std::size_t at = 0;
        while (c.in.size() - at >= 42) {
            const auto len = static_cast<uint16_t>(static_cast<uint8_t>(c.in[at + 4]) |
                                                   (static_cast<uint8_t>(c.in[at + 5]) << 8));
            if (c.in.size() - at < kHmiFixed + len) break;
            const std::string_view frame(c.in.data() + at, kHmiFixed + len);
            if (frame.find_first_not_of('\0') == std::string_view::npos) {
                c.out += hmi_reply(1, 0, 1, 0, 0x00);  // InitRx, InitFinish
            } else {
                const auto seq = static_cast<uint16_t>(static_cast<uint8_t>(frame[2]) |
                                                       (static_cast<uint8_t>(frame[3]) << 8));
                c.out += hmi_reply(3, seq, 0x200, 0x200, 0xD4);  // Receive, Reading, Resp
            }
            at += kHmiFixed + len;
        }
        c.in.erase(0, at);
        return true;
    }
    std::size_t at = 0;
    bool keep = true;
    for (std::size_t end; (end = c.in.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string_view line(c.in.data() + at, end - at);
        if (c.role == Role::Handshake) {
            c.out += "{\"Communication\":\"FRC_Connect\",\"ErrorID\":0,\"PortNumber\":" +
                     std::to_string(data_port) + ",\"MajorVersion\":8,\"MinorVersion\":0}\r\n";
        } else if (line.find("FRC_Disconnect") != std::string_view::npos) {
            c.out += kDisconnectReply;
            keep = false;
        } else {
            c.out += kStatusReply;
        }
    }
    c.in.erase(0, at);
    return keep;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "rmi") != 0 && std::strcmp(argv[1], "hmi") != 0)) {
        std::fprintf(stderr, "usage: %s rmi|hmi [first-host]\n", argv[0]);
        return 2;
    }
    const bool rmi = std::strcmp(argv[1], "rmi") == 0;
    const int first = argc > 2 ? std::atoi(argv[2]) : 200;
    int main_fd = -1;
    int data_fd = -1;
    char host[32] = {};
    for (int n = first; n <= 254 && main_fd < 0; ++n) {
        std::snprintf(host, sizeof host, "127.0.0.%d", n);
        main_fd = listen_on(host, rmi ? kHandshakePort : kHmiPort);
    }
    if (main_fd < 0) {
        std::fprintf(stderr, "no free loopback address\n");
        return 1;
    }
    if (rmi && (data_fd = listen_on(host, 0)) < 0) {
        std::fprintf(stderr, "cannot listen on a data port\n");
        return 1;
    }
    const uint16_t data_port = rmi ? port_of(data_fd) : 0;

    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, Conn> conns;
    std::unordered_map<int, Role> listeners{{main_fd, rmi ? Role::Handshake : Role::Hmi}};
    if (rmi) listeners.emplace(data_fd, Role::Data);
    for (const auto& [fd, role] : listeners) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::printf("ready %s\n", host);
    std::fflush(stdout);

    char buf[65536];
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(ep, events, 64, -1);
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (auto l = listeners.find(fd); l != listeners.end()) {
                const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c < 0) continue;
                const int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                conns.emplace(c, Conn{l->second, {}, {}});
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            Conn& c = it->second;
            bool keep = true;
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                keep = got < 0 && (errno == EAGAIN || errno == EINTR);
            } else {
                c.in.append(buf, static_cast<std::size_t>(got));
                keep = answer(c, data_port);
                // Replies are small and the client reads them: a blocking-style loop is enough here.
                std::size_t off = 0;
                while (off < c.out.size()) {
                    const ssize_t w = send(fd, c.out.data() + off, c.out.size() - off, MSG_NOSIGNAL);
                    if (w > 0) {
                        off += static_cast<std::size_t>(w);
                    } else if (w < 0 && errno == EAGAIN) {
                        usleep(50);
                    } else {
                        keep = false;
                        break;
                    }
                }
                c.out.clear();
            }
            if (!keep) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                conns.erase(it);
            }
        }
    }
}
