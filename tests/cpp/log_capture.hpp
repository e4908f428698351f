// Test support for log output: fd 2 capture (one record per write(2)), environment and
// logging-state guards.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"

namespace kelvane::testing {

// While alive, fd 2 is the sending end of a packet socket: every write(2) becomes one
// record, so the records show how many writes made the output. A reader thread drains the
// records so writers never block.
class StderrCapture {
  public:
    StderrCapture() {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) return;
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fds_[0], 2);
        close(fds_[0]);
        reader_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            for (;;) {
                const ssize_t n = recv(fds_[1], buf.data(), buf.size(), 0);
                if (n <= 0) break;
                records_.emplace_back(buf.data(), static_cast<size_t>(n));
            }
        });
    }
    ~StderrCapture() { stop(); }

    // Restores fd 2 and returns every record written meanwhile, in order.
    std::vector<std::string> stop() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            reader_.join();
            close(fds_[1]);
        }
        return records_;
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::vector<std::string> records_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it afterwards.
class EnvVar {
  public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Forgets any logging set-up on entry and on exit, so each test starts from "never set up".
struct FreshLogging {
    FreshLogging() { kelvane::log::detail::reset_for_test(); }
    ~FreshLogging() { kelvane::log::detail::reset_for_test(); }
};

}  // namespace kelvane::testing
