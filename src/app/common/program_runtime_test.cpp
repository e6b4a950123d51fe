#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/kept_loop.hpp"
#include "common/program_runtime.hpp"
#include "test_support/eventually.hpp"

namespace tavik {
namespace {

std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ProgramRuntimeTest, WorkersAreNamedOnePerUsableCore) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    ProgramRuntime rt;
    EXPECT_EQ(rt.worker_count(), static_cast<size_t>(CPU_COUNT(&set)));
    // Pinned to one core (as on the controller): one worker.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const size_t pinned = ProgramRuntime::default_workers();
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(pinned, 1u);
    std::promise<std::string> worker;
    boost::asio::post(rt.io(), [&] { worker.set_value(thread_name()); });
    std::promise<std::string> blocking;
    rt.blocking().submit([&] { blocking.set_value(thread_name()); });
    auto w = worker.get_future();
    auto b = blocking.get_future();
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(w.get(), "tavik-async");
    EXPECT_EQ(b.get(), "tavik-blocking");
}

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

thread_local long own_tid = 0;

// A child coroutine: its frame comes from the resuming worker's frame cache.
boost::asio::awaitable<void> requeue() { co_await boost::asio::post(boost::asio::use_awaitable); }

struct Hops {
    std::atomic<long> across{0};        // resumptions by another worker than the last
    std::atomic<long> foreign_tls{0};   // thread-local reads that found another thread's variable
};

boost::asio::awaitable<void> hop_between_workers(Hops& hops, long enough) {
    long last = current_tid();
    for (int i = 0; i < 20000 && hops.across.load(std::memory_order_relaxed) < enough; ++i) {
        co_await requeue();
        const long now = current_tid();
        if (own_tid == 0) own_tid = now;
        if (own_tid != now) hops.foreign_tls.fetch_add(1, std::memory_order_relaxed);
        if (now != last) hops.across.fetch_add(1, std::memory_order_relaxed);
        last = now;
    }
}

// Clang before 19 keeps a thread-local's address across a co_await: a
// coroutine resumed by another worker then uses the first worker's variables,
// Asio's per-thread cache of coroutine frames among them, which two workers
// then take blocks from at once (an HTTP server with more than one worker
// crashed under load). Every compiler of every tree must pass this.
TEST(ProgramRuntimeTest, ACoroutineResumedByAnotherWorkerUsesThatWorkersThreadLocals) {
    ProgramRuntime rt(ProgramRuntime::Options{.workers = 4, .blocking = {}});
    constexpr int kCoroutines = 16;
    constexpr long kEnough = 2000;
    Hops hops;
    std::atomic<int> running{kCoroutines};
    std::promise<void> done;
    for (int i = 0; i < kCoroutines; ++i) {
        boost::asio::co_spawn(rt.io(), hop_between_workers(hops, kEnough), [&](std::exception_ptr) {
            if (running.fetch_sub(1) == 1) done.set_value();
        });
    }
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_GT(hops.across.load(), 0);
    EXPECT_EQ(hops.foreign_tls.load(), 0) << "of " << hops.across.load() << " resumptions by another worker";
}

TEST(BlockingPoolTest, GrowsWhenEveryThreadIsBusy) {
    BlockingPool pool(BlockingPool::Options{.min_threads = 2, .max_threads = 8, .idle_timeout = std::chrono::milliseconds(50)});
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool release = false;
    for (int i = 0; i < 4; ++i) {
        pool.submit([&] {
            std::unique_lock lock(m);
            ++running;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        });
    }
    {
        // All four blocking jobs run at once: none waits for another to finish.
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 4; }));
        release = true;
        cv.notify_all();
    }
    // The extra threads end after their idle time; the minimum stays.
    EXPECT_TRUE(test_support::eventually([&] { return pool.thread_count() <= 2; }));
    EXPECT_EQ(pool.thread_count(), 2u);
}

// An operation whose start cannot allocate, as Asio's own starts fail short of
// memory: the handler that holds the coroutine is made, then the start throws.
// The exception leaves io_context::run(), and Asio destroys the coroutine's
// frames later without completing it.
boost::asio::awaitable<void> start_that_cannot_allocate() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [](auto handler) {
            (void)handler;
            throw std::bad_alloc();
        },
        boost::asio::use_awaitable);
}

// Tells when the frame that holds it goes.
struct FrameEnd {
    std::atomic<bool>* gone;
    ~FrameEnd() { gone->store(true); }
};

boost::asio::awaitable<void> spawned_once(std::atomic<bool>* gone) {
    FrameEnd end{gone};
    co_await start_that_cannot_allocate();
}

struct Turns {
    std::atomic<int> started{0};
    std::atomic<bool> last_gone{false};
};

// Its first turn ends by an exception, its second as Asio destroys it, its
// third finishes.
boost::asio::awaitable<void> kept(LoopTicket ticket, Turns* turns) {
    LoopLife life(std::move(ticket));
    const int turn = ++turns->started;
    if (turn == 1) throw std::runtime_error("the first turn fails");
    if (turn == 2) co_await start_that_cannot_allocate();
    FrameEnd end{&turns->last_gone};
    life.finish();
}

TEST(KeptLoopTest, ALoopEndedByAFailedAllocationInAsiosMachineryStartsAgain) {
    ProgramRuntime rt(ProgramRuntime::Options{.workers = 1, .blocking = {}});
    ::testing::internal::CaptureStderr();
    // Spawned once, such a loop is gone without its completion: nothing
    // could start it again from there.
    std::atomic<bool> gone{false};
    std::atomic<bool> completed{false};
    boost::asio::co_spawn(rt.io(), spawned_once(&gone), [&](std::exception_ptr) { completed.store(true); });
    ASSERT_TRUE(test_support::eventually([&] { return gone.load(); }));
    EXPECT_FALSE(completed.load());

    Turns turns;
    std::atomic<bool> given_up{false};
    keep_looping(
        rt.io().get_executor(), [&](LoopTicket ticket) { return kept(std::move(ticket), &turns); },
        [&] { given_up.store(true); });
    ASSERT_TRUE(test_support::eventually([&] { return turns.last_gone.load(); }));
    EXPECT_EQ(turns.started.load(), 3);
    EXPECT_FALSE(given_up.load());
    // The worker went on after the failed start left its loop.
    std::promise<void> served;
    boost::asio::post(rt.io(), [&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the first turn fails"), std::string::npos) << err;
    EXPECT_EQ(turns.started.load(), 3);
}

}  // namespace
}  // namespace tavik
