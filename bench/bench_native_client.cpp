// The native floor of the request-path benchmark: a minimal client that keeps `window` requests in flight
// against the fake controller and times each one from its send to its reply.
//
//   bench_native_client rmi|hmi direct|spin|runner HOST WINDOW COUNT [WARMUP]
//
// direct: one thread owns the socket; after each read it sends one new request per reply, in one send.
// spin: the same, but it never sleeps: it polls the socket with non-blocking receives and sends, so no
// round trip pays for waking it (the latency floor of the machine, at the price of a whole CPU).
// runner: shaped like the library: the caller queues each request and wakes an I/O thread through an
// eventfd; the I/O thread alone owns the socket, writes what is queued, reads replies and wakes the caller
// through a second eventfd; the caller waits for its oldest request there.
//
// Prints one line of JSON: requests per second, p50 and p99 latency in microseconds, and process CPU time
// (user + system, all threads) per request in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nanos(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_native_client: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int connect_to(const char* host, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// `flags` with MSG_DONTWAIT: a full send buffer is retried at once, never slept on.
void send_all(int fd, const std::string& bytes, int flags = 0) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | flags);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            if ((flags & MSG_DONTWAIT) == 0) usleep(10);
        } else {
            die("send");
        }
    }
}

// ---- the two protocols: a request, and the cutting of replies off a receive buffer

struct Protocol {
    virtual ~Protocol() = default;
    virtual std::string request(uint32_t n) = 0;
    // The number of complete replies at the front of `in`, which it removes.
    virtual std::size_t take_replies(std::string& in) = 0;
};

struct Rmi : Protocol {
    std::string line = "{\"Command\":\"FRC_GetStatus\"}\r\n";
    std::string request(uint32_t) override { return line; }
    std::size_t take_replies(std::string& in) override {
        std::size_t n = 0, at = 0;
        for (std::size_t end; (end = in.find("\r\n", at)) != std::string::npos; at = end + 2) ++n;
        in.erase(0, at);
        return n;
    }
};

// A register read (ReadSysMemory of one register) as 56 bytes; sequence number in seq1 and seq2.
struct Hmi : Protocol {
    std::string request(uint32_t n) override {
        std::string m(56, '\0');
        const uint8_t seq = static_cast<uint8_t>(n);
        m[0] = 2;            // Transmit
        m[2] = static_cast<char>(seq);
        m[8] = 0x00;         // operation1 = Reading (0x200)
        m[9] = 0x02;
        m[16] = 0x00;        // operation2
        m[17] = 0x02;
        m[30] = static_cast<char>(seq);
        m[31] = static_cast<char>(0xC0);  // Req
        m[36] = 0x10;        // mbox_dst 0x0E10
        m[37] = 0x0E;
        m[40] = 1;
        m[41] = 1;
        m[42] = 0x04;        // ReadSysMemory
        m[43] = 0x08;        // registers
        m[46] = 2;           // two words
        return m;
    }
    std::size_t take_replies(std::string& in) override {
        std::size_t n = 0, at = 0;
        while (in.size() - at >= 42) {
            const std::size_t len =
                static_cast<uint8_t>(in[at + 4]) | (static_cast<uint8_t>(in[at + 5]) << 8);
            if (in.size() - at < 56 + len) break;
            at += 56 + len;
            ++n;
        }
        in.erase(0, at);
        return n;
    }
};

int open_session(bool rmi, const char* host, Protocol& p) {
    if (!rmi) {
        const int fd = connect_to(host, 60008);
        send_all(fd, std::string(56, '\0'));  // INIT
        std::string in;
        char buf[4096];
        while (in.size() < 56) {
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) die("hmi init");
            in.append(buf, static_cast<std::size_t>(got));
        }
        return fd;
    }
    const int hs = connect_to(host, 16001);
    send_all(hs, "{\"Communication\":\"FRC_Connect\"}\r\n");
    char buf[4096];
    const ssize_t got = recv(hs, buf, sizeof buf, 0);
    if (got <= 0) die("rmi handshake");
    const std::string reply(buf, static_cast<std::size_t>(got));
    const auto at = reply.find("\"PortNumber\":");
    if (at == std::string::npos) die("rmi handshake reply");
    const auto port = static_cast<uint16_t>(std::atoi(reply.c_str() + at + 13));
    close(hs);
    (void)p;
    return connect_to(host, port);
}

// ---- direct: one thread; `flags` 0 sleeps in recv, MSG_DONTWAIT never sleeps (spin)

std::vector<int64_t> run_direct(int fd, Protocol& p, std::size_t window, std::size_t count, int flags) {
    std::vector<int64_t> lat;
    lat.reserve(count);
    std::deque<Clock::time_point> sent_at;
    std::size_t sent = 0;
    std::string burst;
    for (; sent < std::min(window, count); ++sent) burst += p.request(static_cast<uint32_t>(sent));
    const auto t = Clock::now();
    for (std::size_t i = 0; i < sent; ++i) sent_at.push_back(t);
    send_all(fd, burst, flags);
    std::string in;
    char buf[65536];
    while (lat.size() < count) {
        const ssize_t got = recv(fd, buf, sizeof buf, flags);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) die("recv");
        in.append(buf, static_cast<std::size_t>(got));
        const std::size_t n = p.take_replies(in);
        const auto now = Clock::now();
        burst.clear();
        for (std::size_t i = 0; i < n; ++i) {
            lat.push_back(nanos(now - sent_at.front()));
            sent_at.pop_front();
            if (sent < count) {
                burst += p.request(static_cast<uint32_t>(sent++));
                sent_at.push_back(now);
            }
        }
        if (!burst.empty()) send_all(fd, burst, flags);
    }
    return lat;
}

// ---- runner-shaped: caller → queue + eventfd → I/O thread → socket; replies → eventfd → caller

struct Shared {
    std::mutex mutex;
    std::deque<std::string> queue;
    int to_runner = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int to_caller = eventfd(0, EFD_CLOEXEC);  // blocking: the caller sleeps in read()
    std::atomic<bool> stop{false};
};

void runner_thread(int fd, Protocol& p, Shared& s) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ev.data.fd = s.to_runner;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.to_runner, &ev);
    std::string in, out;
    char buf[65536];
    epoll_event events[8];
    while (!s.stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(ep, events, 8, 50);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == s.to_runner) {
                uint64_t v;
                (void)!read(s.to_runner, &v, sizeof v);
                out.clear();
                {
                    std::lock_guard lock(s.mutex);
                    for (auto& r : s.queue) out += r;
                    s.queue.clear();
                }
                if (!out.empty()) send_all(fd, out);
            } else {
                const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got == 0) return;
                if (got < 0) continue;
                in.append(buf, static_cast<std::size_t>(got));
                const uint64_t done = p.take_replies(in);
                if (done > 0) (void)!write(s.to_caller, &done, sizeof done);
            }
        }
    }
}

std::vector<int64_t> run_runner(int fd, Protocol& p, std::size_t window, std::size_t count) {
    Shared s;
    std::thread io([&] { runner_thread(fd, p, s); });
    std::vector<int64_t> lat;
    lat.reserve(count);
    std::deque<Clock::time_point> sent_at;
    std::size_t sent = 0;
    uint64_t done_pending = 0;  // completions read from the eventfd, not yet taken
    auto submit = [&] {
        {
            std::lock_guard lock(s.mutex);
            s.queue.push_back(p.request(static_cast<uint32_t>(sent)));
        }
        const uint64_t one = 1;
        (void)!write(s.to_runner, &one, sizeof one);
        sent_at.push_back(Clock::now());
        ++sent;
    };
    while (lat.size() < count) {
        while (sent < count && sent_at.size() < window) submit();
        if (done_pending == 0) {
            uint64_t v = 0;
            if (read(s.to_caller, &v, sizeof v) != sizeof v) die("eventfd");
            done_pending += v;
        }
        --done_pending;
        lat.push_back(nanos(Clock::now() - sent_at.front()));
        sent_at.pop_front();
    }
    s.stop.store(true);
    io.join();
    return lat;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s rmi|hmi direct|spin|runner HOST WINDOW COUNT [WARMUP]\n", argv[0]);
        return 2;
    }
    const bool rmi = std::strcmp(argv[1], "rmi") == 0;
    const bool runner = std::strcmp(argv[2], "runner") == 0;
    const int flags = std::strcmp(argv[2], "spin") == 0 ? MSG_DONTWAIT : 0;
    const char* host = argv[3];
    const auto window = static_cast<std::size_t>(std::atoi(argv[4]));
    const auto count = static_cast<std::size_t>(std::atoi(argv[5]));
    const auto warmup = argc > 6 ? static_cast<std::size_t>(std::atoi(argv[6])) : count / 10;
    Rmi rmi_proto;
    Hmi hmi_proto;
    Protocol& p = rmi ? static_cast<Protocol&>(rmi_proto) : static_cast<Protocol&>(hmi_proto);
    const int fd = open_session(rmi, host, p);
    auto run = [&](std::size_t n) {
        return runner ? run_runner(fd, p, window, n) : run_direct(fd, p, window, n, flags);
    };
    if (warmup > 0) run(warmup);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<int64_t> lat = run(count);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    std::sort(lat.begin(), lat.end());
    const auto pct = [&](double q) {
        const auto at = static_cast<std::size_t>(q * static_cast<double>(lat.size() - 1));
        return static_cast<double>(lat[at]) / 1e3;
    };
    std::printf("{\"rps\": %.1f, \"p50_us\": %.2f, \"p99_us\": %.2f, \"cpu_us\": %.3f}\n",
                static_cast<double>(count) / wall, pct(0.50), pct(0.99),
                cpu / static_cast<double>(count) * 1e6);
    close(fd);
    return 0;
}
