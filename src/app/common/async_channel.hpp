#pragma once
// The bounded queue and the one-shot reply (foundation/channel.hpp) for tasks
// of one single-threaded asynchronous runtime, which must wait by suspending,
// never by blocking their thread: many connections handing requests to one
// device task, and the reply back. Every task of one AsyncQueue or
// AsyncOneShot runs on the same thread.
//
// AsyncReply: the one-shot reply that crosses threads, for a task that hands
// work to another thread (the blocking pool, a device thread) and waits for
// its answer by suspending. The sender may answer on any thread; the task
// resumes on its own executor.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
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

// Room for one reply from any thread to one waiting task. A sender that goes
// away unsent resumes the task with nothing, so no task waits for ever.
template <class T>
class AsyncReply {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool finished = false;         // sent, or the sender is gone
        std::function<void()> resume;  // set once the task waits
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                finish(std::nullopt);
                state_ = std::move(o.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { finish(std::nullopt); }
        // At most once; later sends do nothing.
        void send(T value) { finish(std::move(value)); }

    private:
        void finish(std::optional<T> value) {
            if (!state_) return;
            std::function<void()> resume;
            {
                std::lock_guard lock(state_->mutex);
                state_->value = std::move(value);
                state_->finished = true;
                resume = std::move(state_->resume);
            }
            state_.reset();
            if (resume) resume();
        }
        std::shared_ptr<State> state_;
    };

    AsyncReply() : state_(std::make_shared<State>()) {}
    // One sender per reply.
    Sender sender() { return Sender(state_); }

    // The reply, or nothing when the sender went away unsent. A reply sent
    // before the task waits is taken at once, without a round through the
    // executor's queue.
    boost::asio::awaitable<std::optional<T>> receive() {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) co_return std::move(state_->value);
        }
        auto initiate = [state = state_](auto handler) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> resume = [waiting] {
                auto executor = boost::asio::get_associated_executor(*waiting);
                boost::asio::post(executor, [waiting]() mutable { (*waiting)(); });
            };
            std::unique_lock lock(state->mutex);
            if (!state->finished) {
                state->resume = std::move(resume);
                return;
            }
            lock.unlock();
            resume();
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                         boost::asio::use_awaitable);
        std::lock_guard lock(state_->mutex);
        co_return std::move(state_->value);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavik
