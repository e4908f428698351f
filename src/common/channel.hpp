// Inter-thread queues: an unbounded multi-producer channel and a bounded drop-oldest queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/interrupt.hpp"

namespace kelvane {

// Every sending end is gone and nothing is left to take.
struct RecvError {
    std::string_view display() const { return "receiving on a closed channel"; }
    std::string_view debug() const { return "RecvError"; }
};

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

inline std::string_view display(TryRecvError e) {
    return e == TryRecvError::Empty ? "receiving on an empty channel"
                                    : "receiving on an empty and disconnected channel";
}
inline std::string_view display(RecvTimeoutError e) {
    return e == RecvTimeoutError::Timeout ? "timed out waiting on channel"
                                          : "channel is empty and sending half is closed";
}

namespace channel_detail {

template <class T, class Q>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    Q queue;
    size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace channel_detail

// The queue behind a channel is a std::deque unless the channel names another store with the same
// members (a bounded or reordering one).
template <class T, class Q = std::deque<T>>
class Receiver;

// A sending end; copies share the channel. send() fails once the receiver is gone.
template <class T, class Q = std::deque<T>>
class Sender {
  public:
    Sender(const Sender& o) : s_(o.s_) { add_ref(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            release();
            s_ = o.s_;
            add_ref();
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // False (and the value dropped) when the receiving end is gone.
    bool send(T value) { return put<false>(std::move(value)); }
    // Puts the value ahead of everything queued.
    bool send_front(T value) { return put<true>(std::move(value)); }

    bool is_receiver_alive() const {
        if (!s_) return false;
        std::lock_guard lock(s_->mutex);
        return s_->receiver_alive;
    }

  private:
    template <class U, class R>
    friend std::pair<Sender<U, R>, Receiver<U, R>> make_channel();
    explicit Sender(std::shared_ptr<channel_detail::Shared<T, Q>> s) : s_(std::move(s)) {}

    template <bool Front>
    bool put(T value) {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive) return false;
            if constexpr (Front) {
                s_->queue.push_front(std::move(value));
            } else {
                s_->queue.push_back(std::move(value));
            }
        }
        s_->ready.notify_one();
        return true;
    }
    void add_ref() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    void release() {
        if (!s_) return;
        bool last = false;
        {
            std::lock_guard lock(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T, Q>> s_;
};

// The one receiving end. Dropping it closes the channel and drops what is still queued.
template <class T, class Q>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(s_->mutex);
        return take_locked(TryRecvError::Empty, TryRecvError::Disconnected);
    }

    // Moves everything queued, in order, to the back of `into` under one lock; false when nothing was queued.
    bool try_recv_all(std::deque<T>& into) {
        std::lock_guard lock(s_->mutex);
        if (s_->queue.empty()) return false;
        if (into.empty()) {
            into.swap(s_->queue);
        } else {
            for (T& v : s_->queue) into.push_back(std::move(v));
            s_->queue.clear();
        }
        return true;
    }

    std::expected<T, RecvError> recv() {
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (s_->queue.empty()) return std::unexpected(RecvError{});
        return pop_locked();
    }

    // Waits up to `timeout`; a time-out too large for the clock waits without a limit, zero
    // or less (or NaN) does not wait. The thread's interrupt check ends the wait early (Timeout).
    template <class Rep, class Period>
    std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        using clock = std::chrono::steady_clock;
        using fsecs = std::chrono::duration<long double>;
        const auto now = clock::now();
        const long double secs = std::chrono::duration_cast<fsecs>(timeout).count();
        const long double room = std::chrono::duration_cast<fsecs>(clock::time_point::max() - now).count();
        std::unique_lock lock(s_->mutex);
        auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
        if (secs >= room) {
            interruptible_wait(s_->ready, lock, std::nullopt, ready);
        } else if (secs > 0) {
            const auto wait = std::chrono::ceil<clock::duration>(fsecs(secs));
            interruptible_wait(s_->ready, lock, now + wait, ready);
        }
        // An interrupted caller drops what it is handed: leave a value that came meanwhile queued.
        if (secs > 0 && InterruptScope::pending()) return std::unexpected(RecvTimeoutError::Timeout);
        return take_locked(RecvTimeoutError::Timeout, RecvTimeoutError::Disconnected);
    }

    bool has_pending() const {
        std::lock_guard lock(s_->mutex);
        return !s_->queue.empty();
    }

    size_t size() const {
        std::lock_guard lock(s_->mutex);
        return s_->queue.size();
    }

    bool is_disconnected() const {
        std::lock_guard lock(s_->mutex);
        return s_->senders == 0 && s_->queue.empty();
    }

    // Closes the channel and hands back everything still queued, in one step under the lock: a send
    // either lands in what is returned or fails, so nothing sent is dropped unseen. Afterwards this end
    // is empty and only destruction or assignment may follow.
    Q close_and_take() {
        Q left;
        if (!s_) return left;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            left.swap(s_->queue);
        }
        s_.reset();
        return left;
    }

  private:
    template <class U, class R>
    friend std::pair<Sender<U, R>, Receiver<U, R>> make_channel();
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T, Q>> s) : s_(std::move(s)) {}

    T pop_locked() {
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }
    template <class E>
    std::expected<T, E> take_locked(E empty, E disconnected) {
        if (!s_->queue.empty()) return pop_locked();
        return std::unexpected(s_->senders == 0 ? disconnected : empty);
    }
    void close() {
        if (!s_) return;
        Q left;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            left.swap(s_->queue);
        }
        s_.reset();
        // `left` is destroyed outside the lock: its values may own anything.
    }

    std::shared_ptr<channel_detail::Shared<T, Q>> s_;
};

template <class T, class Q = std::deque<T>>
std::pair<Sender<T, Q>, Receiver<T, Q>> make_channel() {
    auto s = std::make_shared<channel_detail::Shared<T, Q>>();
    return {Sender<T, Q>(s), Receiver<T, Q>(s)};
}

// A bounded queue shared by producers and consumers (hold it by shared_ptr). When full, a
// push drops the oldest entry. With capacity 0 a value is handed over only to a consumer
// blocked in pop_timeout at that moment, and dropped otherwise.
template <class T>
class DropOldestQueue {
  public:
    explicit DropOldestQueue(size_t capacity) : capacity_(capacity) {}

    // Returns true when a value was dropped to make room (or, at capacity 0, not taken).
    bool push(T value) {
        std::optional<T> dropped;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return true;
            if (capacity_ == 0) {
                if (queue_.size() >= waiting_) return true;
            } else if (queue_.size() >= capacity_) {
                dropped.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return dropped.has_value();
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    // Waits up to `timeout` (nullopt: no limit). Returns at once, empty-handed, when the
    // queue is empty and closed; empty-handed too when the thread's interrupt check ends the wait.
    std::optional<T> pop_timeout(std::optional<std::chrono::nanoseconds> timeout) {
        using clock = std::chrono::steady_clock;
        const auto now = clock::now();
        std::unique_lock lock(mutex_);
        auto ready = [&] { return !queue_.empty() || closed_; };
        ++waiting_;
        bool waited = true;
        if (!timeout || (clock::time_point::max() - now) <= *timeout) {
            interruptible_wait(ready_, lock, std::nullopt, ready);
        } else if (timeout->count() > 0) {
            interruptible_wait(ready_, lock, now + *timeout, ready);
        } else {
            waited = false;
        }
        --waiting_;
        // An interrupted caller drops what it is handed: leave a value that came meanwhile queued.
        if (waited && InterruptScope::pending()) return std::nullopt;
        return pop_locked();
    }

    // No more values will come: waiting consumers return, later pushes are dropped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    size_t capacity() const { return capacity_; }

  private:
    std::optional<T> pop_locked() {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> v(std::move(queue_.front()));
        queue_.pop_front();
        return v;
    }

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    size_t waiting_ = 0;
    bool closed_ = false;
};

}  // namespace kelvane
