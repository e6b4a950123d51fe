#pragma once
// The program's asynchronous runtime: one io_context run by "tavik-async"
// workers, and a blocking pool for work that may wait on files, locks, child
// programs or the model (which is almost every HTTP handler of this program).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavik {

// Threads for blocking work. Keeps `min_threads` alive; when every thread is
// busy a new one is started, up to `max_threads`, so one slow job (a download,
// a child program) does not hold up the rest. Extra threads end after
// `idle_timeout` without work. Threads are named "tavik-blocking".
//
// Contract of a pool thread: runs one job at a time to its end; a job that
// throws is reported as a panic and the thread goes on with the next job.
class BlockingPool {
public:
    struct Options {
        size_t min_threads = 2;
        size_t max_threads = 64;
        std::chrono::milliseconds idle_timeout{10000};
    };
    explicit BlockingPool(Options options);
    BlockingPool() : BlockingPool(Options{}) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Waits for the queued jobs to finish and the threads to end.
    ~BlockingPool();

    void submit(std::function<void()> job);

    // Threads alive now (for tests and status).
    size_t thread_count() const;

private:
    // Shared with the threads, which are detached: a thread that ends touches
    // only this, so the pool may be gone by then.
    struct Core;
    static void start_thread(const std::shared_ptr<Core>& core);
    static void thread_body(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
};

// Runs `io` until it stops. A handler that escapes its own boundary is
// reported and the loop goes on serving the others.
void run_io_reporting(boost::asio::io_context& io);

// The io_context with its worker threads and the blocking pool. Workers start
// in the constructor and run until stop(); the destructor stops and joins them.
class ProgramRuntime {
public:
    struct Options {
        // 0: one per processor core this process may use.
        size_t workers = 0;
        BlockingPool::Options blocking{};
    };
    explicit ProgramRuntime(Options options);
    ProgramRuntime() : ProgramRuntime(Options{}) {}
    ProgramRuntime(const ProgramRuntime&) = delete;
    ProgramRuntime& operator=(const ProgramRuntime&) = delete;
    ~ProgramRuntime();

    boost::asio::io_context& io();
    BlockingPool& blocking() { return *blocking_; }
    size_t worker_count() const { return workers_.size(); }
    // One per core this process may run on.
    static size_t default_workers();

    // Blocks the caller until stop() is called (from any thread).
    void join();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<BlockingPool> blocking_;
    std::vector<std::thread> workers_;
    std::mutex join_mutex_;
};

// The process's runtime, shared by the HTTP server and the long-lived tasks.
// Created by the first call, which throws when its threads cannot start; it is
// never destroyed, since detached tasks may still post to it while the process
// exits. Tests build ProgramRuntime objects of their own instead.
ProgramRuntime& program_runtime();

}  // namespace tavik
