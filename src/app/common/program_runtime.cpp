#include "common/program_runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/panic.hpp"
#include "foundation/channel.hpp"
#include "foundation/thread.hpp"

namespace tavik {

namespace asio = boost::asio;

struct BlockingPool::Core {
    explicit Core(Options o) : options(o) {}
    const Options options;
    // Unbounded: every job is a caller waiting for its answer (an HTTP
    // request within the server's connection cap, a child program), so the
    // callers' own limits bound it.
    BoundedQueue<std::function<void()>> jobs;
    std::atomic<std::uint32_t> threads{0};
    std::atomic<std::uint32_t> idle{0};
};

BlockingPool::BlockingPool(Options options) {
    options.min_threads = std::max<size_t>(options.min_threads, 1);
    options.max_threads = std::max(options.max_threads, options.min_threads);
    core_ = std::make_shared<Core>(options);
    for (size_t i = 0; i < options.min_threads; ++i) start_thread(core_);
}

BlockingPool::~BlockingPool() {
    core_->jobs.close_sending();
    for (std::uint32_t n = core_->threads.load(); n != 0; n = core_->threads.load()) core_->threads.wait(n);
}

void BlockingPool::submit(std::function<void()> job) {
    (void)core_->jobs.try_push(std::move(job));
    // A thread that goes idle or leaves after this push still finds the job:
    // it counts itself out of `idle` before it looks at the queue a last time.
    if (core_->idle.load() < core_->jobs.size() && core_->threads.load() < core_->options.max_threads)
        start_thread(core_);
}

size_t BlockingPool::thread_count() const { return core_->threads.load(); }

void BlockingPool::start_thread(const std::shared_ptr<Core>& core) {
    const std::uint32_t before = core->threads.fetch_add(1);
    // Detached: the destructor waits for the count to reach zero instead, so
    // an idle thread can end on its own without anyone joining it.
    Status started = start_detached("tavik-blocking", [core] { thread_body(core); });
    if (started) return;
    core->threads.fetch_sub(1);
    core->threads.notify_all();
    // A pool without a single thread is a runtime that cannot be created; out
    // of threads otherwise, the ones alive take the job when they are free.
    if (before == 0) throw std::runtime_error(spawn_failure_text(started.error()));
}

void BlockingPool::thread_body(const std::shared_ptr<Core>& core) {
    for (;;) {
        if (auto job = core->jobs.try_pop()) {
            run_guarded(*job);
            continue;
        }
        core->idle.fetch_add(1);
        const bool queued = core->jobs.wait_until(std::chrono::steady_clock::now() + core->options.idle_timeout);
        core->idle.fetch_sub(1);
        if (queued || core->jobs.size() != 0) continue;
        // Idle for its whole time, or the pool is closing (nothing is left then).
        std::uint32_t n = core->threads.load();
        const bool closing = core->jobs.sending_closed();
        while ((closing || n > core->options.min_threads) && !core->threads.compare_exchange_weak(n, n - 1)) {
        }
        if (closing || n > core->options.min_threads) break;
    }
    core->threads.notify_all();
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
            // Short of memory for the report too, the worker still runs on.
            try {
                report_current_exception(std::source_location::current());
            } catch (...) {
            }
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
