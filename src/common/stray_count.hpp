// Replies that answer no request, on one connection: the first is logged whole, the later ones are counted,
// and the count is logged at most once a period while they keep coming, and when the connection ends. A
// peer that floods them must flood neither the log nor the replies behind them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "common/slot.hpp"

namespace kelvane {

class StrayCount {
  public:
    static constexpr std::chrono::seconds kPeriod{10};

    // True for the connection's first: the caller logs it whole. A later one is counted, and
    // `log_count(n)` logs the count when a period has passed since the last line.
    template <class LogCount>
    bool first(LogCount&& log_count) {
        if (!logged_at_) {
            logged_at_ = Clock::now();
            return true;
        }
        ++unlogged_;
        if (Clock::now() - *logged_at_ >= kPeriod) flush(log_count);
        return false;
    }

    // Logs the count not logged yet, if any: at the connection's end.
    template <class LogCount>
    void flush(LogCount&& log_count) {
        if (unlogged_ == 0) return;
        log_count(unlogged_);
        unlogged_ = 0;
        logged_at_ = Clock::now();
    }

  private:
    std::optional<Clock::time_point> logged_at_;  // the last line
    std::size_t unlogged_ = 0;                    // since that line
};

}  // namespace kelvane
