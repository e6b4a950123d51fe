#pragma once
// The two kinds of channel between the model's threads: an unbounded many-to-one
// queue and a one-shot reply. Both can close: a closed queue refuses sends, and a
// one-shot whose sender is dropped unsent wakes its receiver with nothing.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace statra::detail {

template <class T>
class Queue {
public:
    // False when the receiving side is gone; the item is then dropped.
    bool send(T item) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return false;
            items_.push_back(std::move(item));
            wake = receiver_waiting_;
        }
        if (wake) ready_.notify_one();
        return true;
    }

    // Sends every item of `items` (moved from) under one lock; false, sending nothing,
    // when the receiving side is gone.
    bool send_all(std::vector<T>& items) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return false;
            for (T& item : items) items_.push_back(std::move(item));
            wake = receiver_waiting_;
        }
        if (wake) ready_.notify_one();
        return true;
    }

    // Moves every queued item into `out` (which must be empty), blocking while there
    // is none. False once the queue is empty and no more sends can come.
    bool receive_all(std::deque<T>& out) {
        std::unique_lock lock(mutex_);
        while (items_.empty() && !senders_gone_) {
            receiver_waiting_ = true;
            ready_.wait(lock);
            receiver_waiting_ = false;
        }
        if (items_.empty()) return false;
        out.swap(items_);
        return true;
    }

    // The sending side is done: the receiver drains what is queued, then stops.
    void close_sending() {
        {
            std::lock_guard lock(mutex_);
            senders_gone_ = true;
        }
        ready_.notify_one();
    }

    // The receiver is gone: later sends fail and what is queued is dropped here.
    void close_receiving() {
        std::deque<T> dropped;
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        dropped.swap(items_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool receiver_waiting_ = false;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

// Blocks while *word == expected (futex), and wakes one such waiter. No spinning and no
// yielding: on a loaded or single-core machine both give the CPU to the wrong thread.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected);
void futex_wake_one(std::atomic<std::uint32_t>& word);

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
            close();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Sender() { close(); }
        void send(T value) {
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
            if (state_->flag.exchange(flag, std::memory_order_acq_rel) == kWaiting) futex_wake_one(state_->flag);
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        // The value, or nothing when the sender was dropped unsent.
        std::optional<T> receive() {
            std::uint32_t flag = state_->flag.load(std::memory_order_acquire);
            while (flag == kEmpty || flag == kWaiting) {
                if (flag == kEmpty &&
                    !state_->flag.compare_exchange_strong(flag, kWaiting, std::memory_order_acq_rel)) {
                    continue;  // the sender finished meanwhile; flag holds its state
                }
                futex_wait(state_->flag, kWaiting);
                flag = state_->flag.load(std::memory_order_acquire);
            }
            if (flag != kFull) return std::nullopt;
            return std::move(state_->value);
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace statra::detail
