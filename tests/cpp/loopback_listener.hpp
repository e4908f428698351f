// Test support: a listening TCP socket on 127.0.0.1 with a port the system picks, for tests that play the
// peer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "common/socket.hpp"

namespace kelvane::test {

struct LoopbackListener {
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;  // stays 0 when the set-up failed

    enum class Mode { Listening, BoundOnly };

    explicit LoopbackListener(Mode mode = Mode::Listening) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (mode == Mode::Listening) {
            EXPECT_EQ(::listen(fd.get(), 1), 0);
        }
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
    }

    SocketTarget target() const { return SocketTarget{*IpAddress::parse("127.0.0.1"), port}; }
};

}  // namespace kelvane::test
