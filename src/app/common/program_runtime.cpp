#include "common/program_runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/panic.hpp"
#include "foundation/thread.hpp"

namespace tavik {

namespace asio = boost::asio;

BlockingPool::BlockingPool(Options options) : options_(options) {
    options_.min_threads = std::max<size_t>(options_.min_threads, 1);
    options_.max_threads = std::max(options_.max_threads, options_.min_threads);
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < options_.min_threads; ++i) start_thread_locked();
}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_ < options_.max_threads) {
        start_thread_locked();
    } else {
        wake_.notify_one();
    }
}

size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::start_thread_locked() {
    ++threads_;
    // Detached: the destructor waits for the count to reach zero instead, so
    // an idle thread can end on its own without anyone joining it.
    Status started = start_detached("tavik-blocking", [this] { thread_body(); });
    if (started) return;
    --threads_;
    // A pool without a single thread is a runtime that cannot be created.
    if (threads_ == 0) throw std::runtime_error(spawn_failure_text(started.error()));
    // Out of threads: the ones alive take the job when they are free.
    wake_.notify_one();
}

void BlockingPool::thread_body() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = wake_.wait_for(lock, options_.idle_timeout, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (!woke && threads_ > options_.min_threads) break;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run_guarded(job);
        job = nullptr;  // captured state dies outside the lock
        lock.lock();
    }
    --threads_;
    // Notified under the lock: once it is released this thread touches nothing
    // of the pool again, so the destructor may free it.
    ended_.notify_all();
}

struct ProgramRuntime::Impl {
    // With one worker the io_context needs no locking between threads posting
    // to it and the one running it beyond what its hint 1 keeps.
    explicit Impl(size_t workers) : io(workers == 1 ? 1 : static_cast<int>(workers)) {}
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

size_t ProgramRuntime::default_workers() {
    // The cores this process may run on (taskset, cpusets), not all the
    // machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    return std::max<unsigned>(1, std::thread::hardware_concurrency());
}

void run_io_reporting(boost::asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            report_current_exception(std::source_location::current());
        }
    }
}

ProgramRuntime::ProgramRuntime(Options options)
    : impl_(std::make_unique<Impl>(options.workers == 0 ? default_workers() : options.workers)) {
    blocking_ = std::make_unique<BlockingPool>(options.blocking);
    size_t count = options.workers;
    if (count == 0) count = default_workers();
    impl_->guard.emplace(impl_->io.get_executor());
    for (size_t i = 0; i < count; ++i) {
        // Contract of a worker: runs completion handlers of the io_context; must
        // never wait on a lock, a file or a child program (those go to the pool).
        Result<std::thread> worker = start_thread("tavik-async", [this] { run_io_reporting(impl_->io); });
        if (!worker) {
            // The workers already running end before their runtime goes.
            stop();
            join();
            throw std::runtime_error(spawn_failure_text(worker.error()));
        }
        workers_.push_back(std::move(*worker));
    }
}

ProgramRuntime::~ProgramRuntime() {
    stop();
    join();
    // The pool goes before the io_context: its jobs may still post back to it.
    blocking_.reset();
}

asio::io_context& ProgramRuntime::io() { return impl_->io; }

void ProgramRuntime::join() {
    std::lock_guard lock(join_mutex_);
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
}

void ProgramRuntime::stop() {
    impl_->guard.reset();
    impl_->io.stop();
}

ProgramRuntime& program_runtime() {
    static ProgramRuntime* runtime = new ProgramRuntime();
    return *runtime;
}

}  // namespace tavik
