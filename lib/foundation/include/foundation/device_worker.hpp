#pragma once
// The thread of one device: it owns the device's state and takes commands from
// one bounded queue, with OneShot replies for callers that wait for an answer.
// It sleeps until it has work: a queued command, its descriptor becoming
// readable (a serial port, a socket) or its next deadline (a poll cycle, a
// time-out, a retry). It never wakes on an interval of its own.
//
// A subsystem supplies a DeviceHandler: what a command does, what to do when
// the descriptor is readable, and the next deadline with what to do at it. The
// handler runs on the worker's thread only; it may block that thread (a serial
// exchange), and commands queue meanwhile.
//
// Waking on the queue and a descriptor at once: a push rings an eventfd (the
// doorbell) after queueing, and the worker poll()s the doorbell beside the
// device's descriptor with the time to the next deadline as timeout. The
// worker clears the doorbell before it drains the queue, so a push that lands
// after the drain rings again and the next poll returns at once.
//
// Tests drive a worker without its thread: step() is one pass and wait() one
// sleep, and the clock is injected.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>

#include "foundation/channel.hpp"
#include "foundation/result.hpp"
#include "foundation/thread.hpp"

namespace tavik {

using WorkerClock = std::chrono::steady_clock;
using WorkerInstant = WorkerClock::time_point;

template <class Command>
class DeviceHandler {
public:
    virtual ~DeviceHandler() = default;
    virtual void on_command(Command command) = 0;
    // The descriptor to wait on, -1 for none; asked before every wait. A
    // readable descriptor (or one in error or hung up) wakes the worker until
    // on_readable has read it, so on_readable must read or close it.
    virtual int descriptor() { return -1; }
    virtual void on_readable() {}
    // When on_deadline is due next; none: nothing is timed. Asked after every pass.
    virtual std::optional<WorkerInstant> next_deadline() { return std::nullopt; }
    virtual void on_deadline(WorkerInstant /*now*/) {}
    // False while the device cannot take commands (a port not open yet): they
    // stay queued in their order, and the worker sleeps on its descriptor and
    // deadline until a pass makes the device accept again. Asked before each
    // command and before every wait.
    virtual bool accepting() { return true; }
    // Called before each command is taken, ahead of accepting(): for a device
    // that must look at its port between two commands (and may find it gone,
    // so that the rest stay queued).
    virtual void before_command() {}
};

namespace detail {
// An eventfd, close-on-exec and non-blocking; fd() is -1 when none could be made.
class Doorbell {
public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;
    int fd() const { return fd_; }
    std::string error() const { return error_; }
    void ring();
    void clear();

private:
    int fd_ = -1;
    std::string error_;
};

// Sleeps until the doorbell rings, `device` (if >= 0) is readable or the
// timeout (none: no limit) has passed. True when `device` is readable.
bool wait_ready(const Doorbell& bell, int device, std::optional<std::chrono::milliseconds> timeout);
}  // namespace detail

// The sending side of a worker's queue; copies may outlive the worker (their
// posts then answer Closed).
template <class Command>
class DevicePoster {
    struct Inbox {
        explicit Inbox(std::size_t capacity) : queue(capacity) {}
        BoundedQueue<Command> queue;
        detail::Doorbell bell;
        std::atomic<bool> stopping{false};
    };

public:
    // Never waits; a full queue answers Full and drops nothing queued.
    PushResult post(Command command) const {
        const PushResult pushed = inbox_->queue.try_push(std::move(command));
        if (pushed == PushResult::Queued) inbox_->bell.ring();
        return pushed;
    }

    // As post, for a command that makes a queued one pointless: see
    // BoundedQueue::push_superseding.
    template <class Superseded>
    PushResult post_superseding(Command command, Superseded superseded) const {
        const PushResult pushed = inbox_->queue.push_superseding(std::move(command), std::move(superseded));
        if (pushed == PushResult::Queued) inbox_->bell.ring();
        return pushed;
    }

    // Posts the command make(sender) and waits for its reply; nothing when the
    // command could not be queued or the worker dropped it unanswered.
    template <class Reply, class Make>
    std::optional<Reply> ask(Make make) const {
        auto [sender, receiver] = OneShot<Reply>::make();
        if (post(make(std::move(sender))) != PushResult::Queued) return std::nullopt;
        return receiver.receive();
    }

private:
    template <class>
    friend class DeviceWorker;
    explicit DevicePoster(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
    std::shared_ptr<Inbox> inbox_;
};

template <class Command>
class DeviceWorker {
public:
    struct Options {
        std::string name;                     // the thread's name
        std::size_t capacity = 32;            // commands queued at most
        std::function<WorkerInstant()> now = {};  // empty: the steady clock
    };

    // The handler must outlive the worker.
    DeviceWorker(DeviceHandler<Command>& handler, Options options)
        : handler_(handler),
          options_(std::move(options)),
          inbox_(std::make_shared<typename DevicePoster<Command>::Inbox>(options_.capacity)) {
        if (!options_.now) options_.now = [] { return WorkerClock::now(); };
    }
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;
    ~DeviceWorker() { stop(); }

    // Starts the thread; the error when it (or its doorbell) cannot be made.
    Status start(std::source_location where = std::source_location::current()) {
        if (inbox_->bell.fd() < 0) return err(inbox_->bell.error());
        Result<std::thread> started = start_thread(options_.name, [this] { run(); }, where);
        if (!started) return Err{std::move(started.error())};
        thread_ = std::move(*started);
        return {};
    }

    // Ends the thread after its current pass and joins it; later posts answer
    // Closed. The commands still queued come back in their order, for an owner
    // that owes them an answer; ignored, they are dropped (their waiting
    // callers get nothing).
    std::deque<Command> stop() {
        inbox_->stopping.store(true, std::memory_order_release);
        inbox_->bell.ring();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return inbox_->queue.close_receiving();
    }

    DevicePoster<Command> poster() const { return DevicePoster<Command>(inbox_); }
    PushResult post(Command command) const { return poster().post(std::move(command)); }

    // One pass: the commands queued when it begins (each after before_command,
    // while the handler accepts them), then on_readable when `readable`, then on_deadline when the next
    // deadline has come.
    void step(bool readable) {
        ++passes_;
        inbox_->bell.clear();
        drain();
        if (readable) handler_.on_readable();
        if (const auto due = handler_.next_deadline()) {
            const WorkerInstant now = options_.now();
            if (*due <= now) handler_.on_deadline(now);
        }
    }

    // For a handler inside a long pass (a poll cycle over many meters): runs
    // the commands queued now, as a pass does. False when the worker is
    // stopping, and the handler should end its pass.
    bool serve_queued() {
        if (stopping()) return false;
        inbox_->bell.clear();
        drain();
        return !stopping();
    }
    bool stopping() const { return inbox_->stopping.load(std::memory_order_acquire); }

    // Sleeps until a command is queued, the descriptor is readable or the next
    // deadline has come. True when the descriptor is readable.
    bool wait() {
        std::optional<std::chrono::milliseconds> timeout;
        if (inbox_->queue.size() > 0 && handler_.accepting()) {
            timeout = std::chrono::milliseconds(0);
        } else if (const auto due = handler_.next_deadline()) {
            // Rounded up, so the worker never wakes just before its deadline and spins.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - options_.now());
            timeout = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(0x7fffffff));
        }
        return detail::wait_ready(inbox_->bell, handler_.descriptor(), timeout);
    }

    // The thread's body: passes and sleeps until stopped.
    void run() {
        bool readable = false;
        while (!stopping()) {
            step(readable);
            if (stopping()) break;
            readable = wait();
        }
    }

    // Passes made so far (for tests: a worker that polls shows many).
    std::uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

private:
    // Only the commands queued when it begins: a handler that posts to itself
    // cannot keep a pass going for ever.
    void drain() {
        for (std::size_t n = inbox_->queue.size(); n > 0; --n) {
            handler_.before_command();
            if (!handler_.accepting()) break;
            std::optional<Command> command = inbox_->queue.try_pop();
            if (!command) break;
            handler_.on_command(std::move(*command));
        }
    }

    DeviceHandler<Command>& handler_;
    Options options_;
    std::shared_ptr<typename DevicePoster<Command>::Inbox> inbox_;
    std::atomic<std::uint64_t> passes_{0};
    std::thread thread_;
};

}  // namespace tavik
