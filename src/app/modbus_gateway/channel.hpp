#pragma once
// Waiting primitives for tasks of one single-threaded runtime: the gateway's
// request queue (many connections -> one serial side) and the one-reply
// channel back. No locks: every task of a gateway runs on its one thread.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::modbus {

// Wakes every task that waits on it; a woken task checks its condition again.
class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    void notify_all() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

// First in, first out, with room for `capacity` items; producers wait for
// room. close() drops what is queued and ends every wait.
template <class T>
class BoundedQueue {
public:
    BoundedQueue(const boost::asio::any_io_executor& ex, std::size_t capacity)
        : capacity_(capacity), not_empty_(ex), not_full_(ex) {}

    // Moves the item in; false when the queue is closed (the item is dropped).
    // Taken by reference: GCC 12 may destroy a by-value temporary of a
    // co_await expression twice.
    boost::asio::awaitable<bool> push(T& item) {
        while (!closed_ && items_.size() >= capacity_) co_await not_full_.wait();
        if (closed_) co_return false;
        items_.push_back(std::move(item));
        not_empty_.notify_all();
        co_return true;
    }
    // Nothing once the queue is closed.
    boost::asio::awaitable<std::optional<T>> pop() {
        while (!closed_ && items_.empty()) co_await not_empty_.wait();
        if (closed_) co_return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_all();
        co_return std::optional<T>(std::move(item));
    }
    void close() {
        closed_ = true;
        items_.clear();
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    bool closed() const { return closed_; }
    std::size_t size() const { return items_.size(); }

private:
    std::size_t capacity_;
    std::deque<T> items_;
    bool closed_ = false;
    Signal not_empty_;
    Signal not_full_;
};

// A channel with room for one reply. The sending end that goes away without
// sending counts as dropped, so the waiting side never waits forever.
template <class T>
class OneShot {
    struct Slot {
        explicit Slot(const boost::asio::any_io_executor& ex) : ready(ex) {}
        std::optional<T> value;
        bool dropped = false;
        Signal ready;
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

    explicit OneShot(const boost::asio::any_io_executor& ex) : slot_(std::make_shared<Slot>(ex)) {}
    Sender sender() { return Sender(slot_); }
    // The value, or nothing when the sender was dropped without sending.
    boost::asio::awaitable<std::optional<T>> receive() {
        while (!slot_->value && !slot_->dropped) co_await slot_->ready.wait();
        co_return slot_->value;
    }

private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace tavik::modbus
