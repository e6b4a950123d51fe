#pragma once
// The bounded queue and the one-shot reply (foundation/channel.hpp) for tasks
// of one single-threaded asynchronous runtime, which must wait by suspending,
// never by blocking their thread: many connections handing requests to one
// device task, and the reply back. Every task of one AsyncQueue or
// AsyncOneShot runs on the same thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <foundation/channel.hpp>

namespace tavik {

// Wakes every task that waits on it; a woken task checks its condition again.
class AsyncSignal {
public:
    explicit AsyncSignal(const boost::asio::any_io_executor& ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    void notify_all() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

// BoundedQueue with waits that suspend: producers wait for room, the consumer
// for an item. close() drops what is queued and ends every wait.
template <class T>
class AsyncQueue {
public:
    AsyncQueue(const boost::asio::any_io_executor& ex, std::size_t capacity)
        : queue_(capacity), not_empty_(ex), not_full_(ex) {}

    // Moves the item in; false when the queue is closed (the item is dropped).
    // Taken by reference: GCC 12 may destroy a by-value temporary of a
    // co_await expression twice.
    boost::asio::awaitable<bool> push(T& item) {
        for (;;) {
            switch (queue_.try_push(std::move(item))) {
                case PushResult::Queued: not_empty_.notify_all(); co_return true;
                case PushResult::Closed: co_return false;
                case PushResult::Full: co_await not_full_.wait(); break;
            }
        }
    }
    // Nothing once the queue is closed.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            if (queue_.receiver_closed()) co_return std::nullopt;
            if (std::optional<T> item = queue_.try_pop()) {
                not_full_.notify_all();
                co_return item;
            }
            co_await not_empty_.wait();
        }
    }
    void close() {
        queue_.close_receiving();
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    bool closed() const { return queue_.receiver_closed(); }
    std::size_t size() const { return queue_.size(); }

private:
    BoundedQueue<T> queue_;
    AsyncSignal not_empty_;
    AsyncSignal not_full_;
};

// A channel with room for one reply. The sending end that goes away without
// sending counts as dropped, so the waiting side never waits forever.
template <class T>
class AsyncOneShot {
    struct Slot {
        explicit Slot(const boost::asio::any_io_executor& ex) : ready(ex) {}
        std::optional<T> value;
        bool dropped = false;
        AsyncSignal ready;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        Sender(Sender&& o) noexcept : slot_(std::move(o.slot_)) {}
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                drop();
                slot_ = std::move(o.slot_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { drop(); }
        void send(T value) {
            if (!slot_) return;
            slot_->value = std::move(value);
            slot_->ready.notify_all();
            slot_.reset();
        }

    private:
        void drop() {
            if (!slot_) return;
            slot_->dropped = true;
            slot_->ready.notify_all();
            slot_.reset();
        }
        std::shared_ptr<Slot> slot_;
    };

    explicit AsyncOneShot(const boost::asio::any_io_executor& ex) : slot_(std::make_shared<Slot>(ex)) {}
    Sender sender() { return Sender(slot_); }
    // The value, or nothing when the sender was dropped without sending.
    boost::asio::awaitable<std::optional<T>> receive() {
        while (!slot_->value && !slot_->dropped) co_await slot_->ready.wait();
        co_return slot_->value;
    }

private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace tavik
