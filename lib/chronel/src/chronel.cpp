#include "chronel/chronel.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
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
#include <new>
#include <mutex>
#include <source_location>
#include <system_error>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <foundation/os_error.hpp>
#include <foundation/panic_text.hpp>
#include <foundation/thread.hpp>
#include <foundation/write_all.hpp>
#include <vector>

#include <fmt/format.h>

namespace chronel {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr long kFirstExpiryNs = 250'000'000;
constexpr std::int64_t kIntervalNs = static_cast<std::int64_t>(kTickMs) * 1'000'000;
// A sleep toward a tick further away than this wakes there and looks again, so
// the arithmetic of the wake-up time stays far from any overflow.
constexpr std::uint64_t kLongestSleepTicks = 60ULL * 60 * 24 * 1000 / kTickMs;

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
    // The clock when it was added: a tick serves only the timers added before it.
    std::uint64_t added_at = 0;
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

    // The tick grid of the timer thread, under the clock mutex: tick k (k >= 1) is
    // due at `first_tick_ns` + (k - 1) x 11 ms on CLOCK_MONOTONIC and brings the
    // clock to `grid_base` + k x 11, `grid_base` being the clock the thread found
    // (0 unless the tick seam moved it first). While the thread sleeps (`idle`),
    // nobody advances the clock for the ticks that have nothing due; a reader of
    // the clock brings it to the tick that has passed instead, so it reads what a
    // thread woken every tick would have made it.
    bool idle = false;
    std::int64_t first_tick_ns = 0;
    std::uint64_t grid_base = 0;
    // Under the map mutex: the thread sleeps toward a tick that serves no deadline
    // at or below `wake_limit`; adding one there wakes it through `wake_fd`.
    bool sleeping = false;
    std::uint64_t wake_limit = 0;
    int wake_fd = -1;
};

State& state() {
    static State s;
    return s;
}

using tavik::os_error_text;

void report_panic(std::string_view message, std::source_location where = std::source_location::current()) {
    (void)tavik::write_all(STDERR_FILENO, tavik::panic_text(message, where));
}

// Inside a catch block; a report that cannot be made (short of memory) is left out.
void report_current_panic(std::source_location where = std::source_location::current()) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            report_panic("out of memory", where);
        } catch (const std::exception& e) {
            report_panic(e.what(), where);
        } catch (...) {
            report_panic("Box<dyn Any>", where);
        }
    } catch (...) {
    }
}

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The clock after every tick of the grid that has come by `now_ns`.
std::uint64_t grid_clock(const State& s, std::int64_t now_ns) {
    if (now_ns < s.first_tick_ns) return s.grid_base;
    const auto ticks = static_cast<std::uint64_t>((now_ns - s.first_tick_ns) / kIntervalNs) + 1;
    return saturating_add(s.grid_base, ticks > kMax / kTickMs ? kMax : ticks * kTickMs);
}

// The clock as the timer thread would have left it; under the clock mutex.
std::uint64_t current_clock(State& s) {
    if (s.idle) s.clock = std::max(s.clock, grid_clock(s, monotonic_ns()));
    return s.clock;
}

// The deadline after a periodic timer's firing at the clock `now`: the first slot
// of its own schedule (`deadline` + k x period) past `now`. However far behind the
// timer was, it fired once, and the slots the clock has passed are dropped rather
// than owed. A period of 0 stays at `now`: it fires once on every tick.
std::uint64_t next_slot(std::uint64_t deadline, std::uint64_t period, std::uint64_t now) {
    if (period == 0) return std::max(deadline, now);
    const std::uint64_t behind = (now - deadline) / period + 1;
    if (behind > kMax / period) return kMax;
    return saturating_add(deadline, behind * period);
}

// Serves every timer whose deadline the clock `now` has reached, each once, in
// deadline order and, within a deadline, in the order they were added. A long
// tick (or a long callback before it) thus fires each overdue timer once rather
// than once per deadline missed, and a timer that comes due on every tick holds
// back no other. Timers added by the callbacks wait for the next tick.
// `now_was_read`: the clock reached `now` before this call (a reader of the
// sleeping thread's clock moved it there), so a timer added at that clock came
// after the tick of `now` and waits for the next one, as it would had the tick
// run on time.
void serve(std::uint64_t now, bool now_was_read = false) {
    State& s = state();
    std::vector<TimerHandle> due;
    {
        std::lock_guard lock(s.map_mutex);
        s.tick_thread = std::this_thread::get_id();
        // Re-armed at or below `now` (period 0, or saturated at the end of the
        // clock): back into the map only after the loop, for the next tick.
        std::vector<TimerHandle> held;
        // Room first: a timer is never taken out of the map into a list that
        // then fails to grow.
        std::size_t taking = 0;
        for (auto it = s.map.begin(); it != s.map.end() && it->first <= now; ++it) taking += it->second.size();
        due.reserve(taking);
        held.reserve(taking);
        while (!s.map.empty() && s.map.begin()->first <= now) {
            auto node = s.map.extract(s.map.begin());
            for (TimerHandle& timer : node.mapped()) {
                if (now_was_read && timer->added_at == now) {
                    held.push_back(std::move(timer));
                    continue;
                }
                due.push_back(timer);
                if (!timer->periodic) continue;
                timer->deadline = next_slot(timer->deadline, timer->period, now);
                bool placed = false;
                if (timer->deadline > now) {
                    try {
                        s.map[timer->deadline].push_back(timer);
                        placed = true;
                    } catch (const std::bad_alloc&) {  // tried again below
                    }
                }
                if (!placed) held.push_back(std::move(timer));
            }
        }
        for (TimerHandle& timer : held) s.map[timer->deadline].push_back(std::move(timer));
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
        // A callback that fails (short of memory, among others) costs its own
        // firing: reported, and every other timer, this one's next slot too,
        // goes on.
        try {
            (*timer->callback)(timer->id, timer->context);
        } catch (...) {
            report_current_panic();
        }
    }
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
    serve(now);
}

// The tick of the grid that serves the map's first deadline (none: 0), given the
// clock of the last tick served and the clock the grid started from. A deadline
// already reached (a period of 0) waits for the next tick.
std::uint64_t next_due_tick(std::uint64_t deadline, std::uint64_t clock, std::uint64_t base) {
    const std::uint64_t at = std::max(deadline, saturating_add(clock, 1)) - base;
    if (at == kMax - base) return 0;  // the end of the clock never comes
    return at / kTickMs + (at % kTickMs != 0 ? 1 : 0);
}

[[noreturn]] void poll_failed(int code) {
    (void)tavik::write_all(STDOUT_FILENO, fmt::format("[chronel] Poll error: {}\n", os_error_text(code)));
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(1);
}

std::atomic<ArmCall> g_arm_call{nullptr};

// When tick `k` of the grid (k >= 1) is due on CLOCK_MONOTONIC.
std::int64_t tick_ns(const State& s, std::uint64_t k) {
    return s.first_tick_ns + static_cast<std::int64_t>(k - 1) * kIntervalNs;
}

// Arms `fd` for tick `k` of the grid (0: disarmed), as an absolute time; false
// with errno set when the system refuses.
bool arm_for_tick(int fd, const State& s, std::uint64_t k) {
    itimerspec spec{};
    if (k != 0) {
        const std::int64_t at = tick_ns(s, k);
        spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 disarms
    }
    const ArmCall call = g_arm_call.load(std::memory_order_acquire);
    return (call ? call : ::timerfd_settime)(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

// The poll time-out that stands in for an unarmed descriptor: until tick `k`
// (0: none, wait for a wake-up), rounded up to whole milliseconds, and no longer
// than the longest sleep (a monotonic clock set back must not overflow it).
constexpr std::int64_t kLongestWaitMs = static_cast<std::int64_t>(kLongestSleepTicks * kTickMs);
int wait_ms_for_tick(const State& s, std::uint64_t k) {
    if (k == 0) return -1;
    const std::int64_t left = tick_ns(s, k) - monotonic_ns();
    if (left <= 0) return 0;
    return static_cast<int>(std::min((left + 999'999) / 1'000'000, kLongestWaitMs));
}

// The timer thread: owns the timerfd; advances the clock and runs the callbacks.
// The clock moves in 11 ms ticks on a fixed grid that starts 250 ms after the
// thread; the thread sleeps until the first tick that has a deadline to serve
// (or until a timer is added ahead of it) and then serves what the clock has
// reached, so every deadline fires on the same tick, with the same clock and in
// the same order as with a wake-up on every tick.
void timer_loop() {
    State& s = state();
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
        report_panic(fmt::format("timerfd_create failed: {}", os_error_text(errno)));
        return;
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        report_panic(fmt::format("eventfd failed: {}", os_error_text(errno)));
        ::close(fd);
        return;
    }
    std::uint64_t clock = 0;
    std::uint64_t base = 0;
    {
        std::lock_guard lock(s.clock_mutex);
        s.first_tick_ns = monotonic_ns() + kFirstExpiryNs;
        s.grid_base = s.clock;
        clock = s.clock;
        base = s.clock;
    }
    {
        std::lock_guard lock(s.map_mutex);
        s.wake_fd = wake_fd;
    }
    bool arm_failing = false;  // logged once for a run of refused arms
    while (true) {
        // The ticks that have passed meanwhile count as served: nothing was due on
        // them, or the wake-up below comes at once.
        std::uint64_t passed = 0;
        {
            std::lock_guard lock(s.clock_mutex);
            s.idle = true;
            passed = (current_clock(s) - base) / kTickMs;
        }
        std::uint64_t k = 0;
        {
            std::lock_guard lock(s.map_mutex);
            k = s.map.empty() ? 0 : next_due_tick(s.map.begin()->first, clock, base);
            if (k != 0 && k > passed + kLongestSleepTicks) k = passed + kLongestSleepTicks;
            s.sleeping = true;
            // A deadline added below this tick's clock needs an earlier tick.
            s.wake_limit = k == 0 ? kMax : base + k * kTickMs - kTickMs;
        }
        // A descriptor the system refuses to arm (a monotonic clock moved under
        // us, seen under a faked clock) must not stop the timers: the wait
        // times out at the tick instead, and the clock follows the grid either way.
        int wait_ms = -1;
        if (!arm_for_tick(fd, s, k)) {
            const int arm_errno = errno;
            if (!arm_failing) {
                arm_failing = true;
                (void)tavik::write_all(STDOUT_FILENO,
                                       fmt::format("[chronel] Timer error: {}; waiting by time-out\n",
                                                   os_error_text(arm_errno)));
            }
            wait_ms = wait_ms_for_tick(s, k);
        } else {
            arm_failing = false;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int ready = ::poll(p, 2, wait_ms);
        const int poll_errno = errno;
        {
            std::lock_guard lock(s.map_mutex);
            s.sleeping = false;
        }
        // The clock as a reader left it, and as it stands now.
        std::uint64_t left = 0;
        std::uint64_t now = 0;
        {
            std::lock_guard lock(s.clock_mutex);
            left = s.clock;
            now = current_clock(s);
            s.idle = false;
        }
        if (ready < 0) {
            if (poll_errno == EINTR) continue;
            poll_failed(poll_errno);
        }
        if (p[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd, &count, sizeof count);
        }
        if (p[0].revents & POLLIN) {
            std::uint64_t expirations = 0;
            ssize_t got = 0;
            do {
                got = ::read(fd, &expirations, sizeof expirations);
            } while (got < 0 && errno == EINTR);
            if (got < 0 && errno != EAGAIN) {
                report_panic(fmt::format("timerfd read failed: {}", os_error_text(errno)));
                ::close(fd);
                return;
            }
        }
        if (now == clock) continue;  // woken within the tick already served
        clock = now;
        try {
            serve(now, now == left);
        } catch (...) {
            // The tick's own bookkeeping failed to allocate: the next tick
            // serves what it left due.
            report_current_panic();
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
        now = current_clock(s);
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
    timer->added_at = now;
    {
        std::lock_guard lock(s.map_mutex);
        if (s.sleeping && timer->deadline <= s.wake_limit) {
            // Once is enough: the thread looks at the whole map before it sleeps again.
            s.sleeping = false;
            const std::uint64_t one = 1;
            (void)!::write(s.wake_fd, &one, sizeof one);
        }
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
    // A call that throws leaves the flag unset: the next call tries again.
    std::call_once(started, [] {
        (void)tavik::write_all(STDOUT_FILENO, "[chronel] Starting...\n");
        if (tavik::Status made = tavik::start_detached("chronel", [] { timer_loop(); }); !made)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "the timer thread could not be started: " + made.error());
    });
}

std::uint64_t clock_ms() {
    State& s = state();
    std::lock_guard lock(s.clock_mutex);
    return current_clock(s);
}

void process_expirations(std::uint64_t expirations) { tick(expirations); }

void set_arm_call(ArmCall call) { g_arm_call.store(call, std::memory_order_release); }

}  // namespace chronel
