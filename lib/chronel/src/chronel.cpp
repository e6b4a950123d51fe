#include "chronel/chronel.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace chronel {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr long kFirstExpiryNs = 250'000'000;
constexpr long kIntervalNs = static_cast<long>(kTickMs) * 1'000'000;
constexpr int kPollTimeoutMs = 10'000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

struct Timer {
    std::shared_ptr<const TimerCallback> callback;
    TimerId id;
    std::uint64_t period;
    TimerContext context;
    bool periodic;
    // Under the map mutex. A tick takes due timers out of the map before it runs
    // them, so cancel_timer marks the timer itself, and the tick skips it.
    bool cancelled = false;
    std::uint64_t deadline = 0;
};
using TimerHandle = std::shared_ptr<Timer>;

// The three process-wide objects, each behind its own mutex. Lock order when one
// operation needs several: clock, id counter, map, each released before the next.
struct State {
    std::mutex clock_mutex;
    std::uint64_t clock = 0;
    std::mutex id_mutex;
    TimerId last_id = 0;
    std::mutex map_mutex;
    std::map<std::uint64_t, std::vector<TimerHandle>> map;  // deadline -> timers in order added
    // Every timer not yet fired (one-shot) or cancelled, also while a tick holds it.
    std::unordered_map<TimerId, TimerHandle> live;
    // The callback running now (0: none) and the thread running it, so that a cancel
    // from another thread can wait for it to end.
    TimerId running = 0;
    std::thread::id tick_thread;
    std::condition_variable callback_done;
};

State& state() {
    static State s;
    return s;
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string os_error_text(int code) {
    char buffer[256];
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

void report_panic(std::string_view message, std::source_location where = std::source_location::current()) {
    std::string text = fmt::format("Panic occurred: panicked at {}:{}:{}:\n{}\n", where.file_name(), where.line(),
                                   where.column(), message);
    text += fmt::format("Panic occurred in file '{}' at line {}\n", where.file_name(), where.line());
    write_all(STDERR_FILENO, text);
}

void tick(std::uint64_t expirations) {
    State& s = state();
    std::uint64_t now = 0;
    {
        std::lock_guard lock(s.clock_mutex);
        const std::uint64_t advance = expirations > kMax / kTickMs ? kMax : expirations * kTickMs;
        s.clock = saturating_add(s.clock, advance);
        now = s.clock;
    }
    std::vector<TimerHandle> due;
    {
        std::lock_guard lock(s.map_mutex);
        // A re-armed deadline that does not move forward (period 0, or saturated at
        // the end of the clock) waits for the next tick, so one tick always ends.
        std::vector<std::pair<std::uint64_t, TimerHandle>> next_tick;
        while (!s.map.empty() && s.map.begin()->first <= now) {
            auto node = s.map.extract(s.map.begin());
            const std::uint64_t deadline = node.key();
            for (TimerHandle& timer : node.mapped()) {
                due.push_back(timer);
                if (!timer->periodic) continue;
                const std::uint64_t rearm = saturating_add(deadline, timer->period);
                if (rearm > deadline) {
                    timer->deadline = rearm;
                    s.map[rearm].push_back(std::move(timer));
                } else {
                    next_tick.emplace_back(deadline, std::move(timer));
                }
            }
        }
        for (auto& [deadline, timer] : next_tick) s.map[deadline].push_back(std::move(timer));
        s.tick_thread = std::this_thread::get_id();
    }
    for (const TimerHandle& timer : due) {
        {
            std::lock_guard lock(s.map_mutex);
            if (timer->cancelled) continue;
            if (!timer->periodic) s.live.erase(timer->id);
            s.running = timer->id;
        }
        struct Done {
            State& s;
            ~Done() {
                {
                    std::lock_guard lock(s.map_mutex);
                    s.running = 0;
                }
                s.callback_done.notify_all();
            }
        } done{s};
        (*timer->callback)(timer->id, timer->context);
    }
}

// The timer thread: owns the timerfd; advances the clock and runs the callbacks.
void timer_loop() {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, 0);
    if (fd < 0) {
        report_panic(fmt::format("timerfd_create failed: {}", os_error_text(errno)));
        return;
    }
    itimerspec spec{};
    spec.it_value.tv_nsec = kFirstExpiryNs;
    spec.it_interval.tv_nsec = kIntervalNs;
    if (::timerfd_settime(fd, 0, &spec, nullptr) < 0) {
        report_panic(fmt::format("timerfd_settime failed: {}", os_error_text(errno)));
        ::close(fd);
        return;
    }
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollTimeoutMs);
        if (ready < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            write_all(STDOUT_FILENO, fmt::format("[chronel] Poll error: {}\n", os_error_text(code)));
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            ::_exit(1);
        }
        if (ready == 0) continue;  // the clock only moves on expiries
        std::uint64_t expirations = 0;
        ssize_t got = 0;
        do {
            got = ::read(fd, &expirations, sizeof expirations);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && errno == EAGAIN) {
            expirations = 0;
        } else if (got != static_cast<ssize_t>(sizeof expirations)) {
            report_panic(fmt::format("timerfd read failed: {}", os_error_text(got < 0 ? errno : EIO)));
            ::close(fd);
            return;
        }
        try {
            tick(expirations);
        } catch (const std::exception& e) {
            report_panic(e.what());
            return;
        } catch (...) {
            report_panic("Box<dyn Any>");
            return;
        }
    }
}

}  // namespace

TimerId add_timer(std::uint64_t delay_ms, bool periodic, std::shared_ptr<const TimerCallback> callback,
                  TimerContext context) {
    State& s = state();
    std::uint64_t now = 0;
    {
        std::lock_guard lock(s.clock_mutex);
        now = s.clock;
    }
    TimerId id = 0;
    {
        std::lock_guard lock(s.id_mutex);
        id = ++s.last_id;
    }
    auto timer = std::make_shared<Timer>();
    timer->callback = std::move(callback);
    timer->id = id;
    timer->period = delay_ms;
    timer->context = std::move(context);
    timer->periodic = periodic;
    timer->deadline = saturating_add(now, delay_ms);
    {
        std::lock_guard lock(s.map_mutex);
        s.live.emplace(id, timer);
        s.map[timer->deadline].push_back(std::move(timer));
    }
    return id;
}

TimerId add_timer(std::uint64_t delay_ms, bool periodic, TimerCallback callback, TimerContext context) {
    return add_timer(delay_ms, periodic, std::make_shared<const TimerCallback>(std::move(callback)),
                     std::move(context));
}

void cancel_timer(TimerId id) {
    State& s = state();
    std::unique_lock lock(s.map_mutex);
    const auto live = s.live.find(id);
    if (live != s.live.end()) {
        TimerHandle timer = std::move(live->second);
        s.live.erase(live);
        timer->cancelled = true;
        const auto slot = s.map.find(timer->deadline);
        if (slot != s.map.end()) {
            auto& timers = slot->second;
            const auto found = std::find(timers.begin(), timers.end(), timer);
            if (found != timers.end()) timers.erase(found);
            if (timers.empty()) s.map.erase(slot);
        }
    }
    // Its callback may be running right now: from another thread, wait for it, so
    // that nothing of the timer runs once cancel has returned. From the callback
    // itself (or another callback of the tick) there is nothing to wait for.
    if (std::this_thread::get_id() != s.tick_thread) {
        s.callback_done.wait(lock, [&] { return s.running != id; });
    }
}

void start() {
    static std::once_flag started;
    std::call_once(started, [] {
        write_all(STDOUT_FILENO, "[chronel] Starting...\n");
        std::thread([] {
            pthread_setname_np(pthread_self(), "chronel");
            timer_loop();
        }).detach();
    });
}

std::uint64_t clock_ms() {
    State& s = state();
    std::lock_guard lock(s.clock_mutex);
    return s.clock;
}

void process_expirations(std::uint64_t expirations) { tick(expirations); }

}  // namespace chronel
