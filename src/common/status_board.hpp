// What a driver's status queries read: the current connection's thread and error flags, and what the driver
// adds, published by connect and withdrawn by disconnect.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/thread_util.hpp"

namespace kelvane {

// Status queries run on any thread beside the driver's other calls, a connect or a start still waiting
// included, so they read this instead of the connection record those calls change. Its mutex is held only
// to copy or replace the view: a query never waits for a call.
template <class Extra>
class StatusBoard {
  public:
    struct View {
        ThreadHandle worker;  // a worker copy: shares the connection thread's flags only
        std::shared_ptr<const std::atomic<bool>> errored;
        Extra extra{};

        bool alive() const { return worker.is_alive(); }
        bool has_errored() const { return errored && errored->load(); }
    };

    void publish(View view) { replace(std::move(view)); }
    void withdraw() { replace(std::nullopt); }
    // Changes the published view's extra, if there is a view.
    template <class F>
    void update(F&& change) {
        std::lock_guard lock(mutex_);
        if (view_) change(view_->extra);
    }
    // What `look` gives from the view, or from null without one. `look` only reads.
    template <class F>
    auto read(F&& look) const {
        std::lock_guard lock(mutex_);
        return look(view_ ? &*view_ : static_cast<const View*>(nullptr));
    }

  private:
    // The old view is destroyed after the mutex is let go.
    void replace(std::optional<View> next) {
        {
            std::lock_guard lock(mutex_);
            view_.swap(next);
        }
    }

    mutable std::mutex mutex_;
    std::optional<View> view_;
};

}  // namespace kelvane
