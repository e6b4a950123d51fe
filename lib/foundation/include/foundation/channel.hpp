#pragma once
// The one queue and the one one-shot reply of the program and its libraries,
// for hand-overs between threads (a model callback to a device thread, the
// model's owner to its dispatcher, a caller to a worker and back).
//
// BoundedQueue: first in, first out, many senders and one receiver (or a
// pool of receivers: every receiving call is safe from several threads), with
// room for `capacity` items (kUnbounded for none). Either end can close: a
// closed sending side lets the receiver drain what is queued and then stop;
// a closed receiving side refuses later items and drops the queued ones.
//
// OneShot: room for one reply. A sender that goes away without sending
// wakes the receiver with nothing, so no receiver waits for ever.
//
// Tasks of one asynchronous runtime wait on these through common/async_channel.hpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavik {

enum class PushResult : std::uint8_t {
    Queued,
    Full,    // no room: the item was not queued
    Closed,  // the receiving side is gone: the item was dropped
};

template <class T>
class BoundedQueue {
public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    explicit BoundedQueue(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Never waits. The item is moved from only when it was queued.
    PushResult try_push(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return PushResult::Closed;
            if (items_.size() >= capacity_) return PushResult::Full;
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return PushResult::Queued;
    }

    // Keeps at most one queued item per key: a queued item for which
    // same(queued) holds takes item's place where it stands (so a burst of
    // changes to one thing costs one entry with the latest value); otherwise
    // as try_push.
    template <class Same>
    PushResult push_or_replace(T&& item, Same same) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return PushResult::Closed;
            for (T& queued : items_) {
                if (same(queued)) {
                    queued = std::move(item);
                    return PushResult::Queued;
                }
            }
            if (items_.size() >= capacity_) return PushResult::Full;
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return PushResult::Queued;
    }

    // For an item that makes one queued before it pointless: drops the queued
    // item at the index superseded(queued items) names, if any, and appends
    // `item` at the back, both under one lock, so the new item keeps its place
    // after everything queued before it. With no index, as try_push.
    template <class Superseded>
    PushResult push_superseding(T&& item, Superseded superseded) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return PushResult::Closed;
            const std::optional<std::size_t> old = superseded(std::as_const(items_));
            if (old && *old < items_.size())
                items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*old));
            else if (items_.size() >= capacity_)
                return PushResult::Full;
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return PushResult::Queued;
    }

    // Queues every item of `items` (moved from) at once, or none of them.
    PushResult try_push_all(std::vector<T>& items) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return PushResult::Closed;
            if (items.size() > capacity_ - items_.size()) return PushResult::Full;
            for (T& item : items) items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return PushResult::Queued;
    }

    // Waits for room; false when the receiving side is gone (the item is dropped).
    bool push(T item) {
        {
            std::unique_lock lock(mutex_);
            not_full_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
            if (receiver_gone_) return false;
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return true;
    }

    // Never waits; nothing when the queue is empty.
    std::optional<T> try_pop() {
        std::optional<T> out;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        not_full_.notify_one();
        return out;
    }

    // Waits for an item; nothing once the queue is empty and the sending side closed.
    std::optional<T> pop() {
        std::optional<T> out;
        {
            std::unique_lock lock(mutex_);
            not_empty_.wait(lock, [&] { return !items_.empty() || senders_gone_; });
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        not_full_.notify_one();
        return out;
    }

    // Waits until an item is queued, the sending side is closed or `deadline` has
    // come, and leaves the item where it is: for a receiver that takes its items
    // at its own points but sleeps until there is one or its next timed work is
    // due. True when an item is queued.
    template <class Clock, class Duration>
    bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock lock(mutex_);
        return not_empty_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_gone_; }) &&
               !items_.empty();
    }

    // Moves every queued item into `out` (which must be empty), waiting while
    // there is none. False once the queue is empty and the sending side closed.
    bool pop_all(std::deque<T>& out) {
        {
            std::unique_lock lock(mutex_);
            not_empty_.wait(lock, [&] { return !items_.empty() || senders_gone_; });
            if (items_.empty()) return false;
            out.swap(items_);
        }
        not_full_.notify_all();
        return true;
    }

    // As pop_all, but never waits: for a receiver that sleeps elsewhere (in a
    // library's own poll) and is woken by whoever pushed. False when nothing was queued.
    bool try_pop_all(std::deque<T>& out) {
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return false;
            out.swap(items_);
        }
        not_full_.notify_all();
        return true;
    }

    // No more items will come: the receiver drains what is queued, then stops.
    void close_sending() {
        {
            std::lock_guard lock(mutex_);
            senders_gone_ = true;
        }
        not_empty_.notify_all();
    }

    // The receiver is gone: later pushes fail. What was queued comes back, for
    // a receiver that must still answer it; ignored, it is dropped here.
    std::deque<T> close_receiving() {
        std::deque<T> left;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            left.swap(items_);
        }
        not_full_.notify_all();
        return left;
    }

    // Whether the sending side is closed (receivers drain, then stop).
    bool sending_closed() const {
        std::lock_guard lock(mutex_);
        return senders_gone_;
    }

    // Whether the receiving side is gone.
    bool receiver_closed() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

// What a full queue dropped: counted, and the first drop of each overflow
// (since the last item that was queued) told to the caller, who reports that
// one alone, so a writer that keeps going cannot flood the log.
class QueueDrops {
public:
    // After a push: true when `pushed` is the drop that begins an overflow.
    bool note(PushResult pushed) {
        if (pushed == PushResult::Queued) overflowing_.store(false);
        if (pushed != PushResult::Full) return false;
        count_.fetch_add(1);
        return !overflowing_.exchange(true);
    }
    std::uint64_t count() const { return count_.load(); }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> overflowing_{false};
};

namespace detail {
// Blocks while *word == expected (futex), and wakes one such waiter. No spinning and no
// yielding: on a loaded or single-core machine both give the CPU to the wrong thread.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected);
// As futex_wait, for at most `timeout`.
void futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout);
void futex_wake_one(std::atomic<std::uint32_t>& word);
}  // namespace detail

template <class T>
class OneShot {
    // kWaiting: the receiver sleeps on the word and must be woken.
    enum : std::uint32_t { kEmpty, kWaiting, kFull, kClosed };
    struct State {
        std::atomic<std::uint32_t> flag{kEmpty};
        std::optional<T> value;
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }
        // At most once; later sends do nothing.
        void send(T value) {
            if (!state_) return;
            state_->value.emplace(std::move(value));
            finish(kFull);
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void close() {
            if (state_) finish(kClosed);
        }
        void finish(std::uint32_t flag) {
            if (state_->flag.exchange(flag, std::memory_order_acq_rel) == kWaiting)
                detail::futex_wake_one(state_->flag);
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        // Waits for the value; nothing when the sender was dropped unsent.
        std::optional<T> receive() {
            (void)wait(std::nullopt);
            if (state_->flag.load(std::memory_order_acquire) != kFull) return std::nullopt;
            return std::move(state_->value);
        }
        // Waits at most `timeout` for the sender to send or go; false when it
        // has done neither yet. receive() then answers at once.
        template <class Rep, class Period>
        bool wait_for(std::chrono::duration<Rep, Period> timeout) {
            return wait(std::chrono::steady_clock::now() + timeout);
        }

    private:
        // Sleeps until the sender sends or goes (true), or the deadline passes.
        bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
            std::uint32_t flag = state_->flag.load(std::memory_order_acquire);
            while (flag == kEmpty || flag == kWaiting) {
                if (flag == kEmpty &&
                    !state_->flag.compare_exchange_strong(flag, kWaiting, std::memory_order_acq_rel)) {
                    continue;  // the sender finished meanwhile; flag holds its state
                }
                if (!deadline) {
                    detail::futex_wait(state_->flag, kWaiting);
                } else {
                    const auto left = *deadline - std::chrono::steady_clock::now();
                    if (left <= left.zero()) return false;
                    detail::futex_wait_for(state_->flag, kWaiting, std::chrono::ceil<std::chrono::nanoseconds>(left));
                }
                flag = state_->flag.load(std::memory_order_acquire);
            }
            return true;
        }

        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tavik
