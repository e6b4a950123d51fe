// The timer library under 1,000 periodic timers: the cost of one tick (through the
// tick seam), then, on the real timer thread, how late callbacks run against their
// deadlines, in timer-clock milliseconds and in wall-clock milliseconds. Beside
// them a pulse emitter at its 10 ms floor, which takes a deadline on every tick,
// next to a 1000 ms emitter and a 300 ms switch-back: the ticks and the timer
// thread's wake-ups per second, and how far the other two are moved off their
// times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chronel/chronel.hpp"
#include "test_support/thread_switches.hpp"

namespace {

constexpr int kTimers = 1000;
// Periods from 11 ms to about 1 s, so that each tick serves a few timers and some
// ticks serve many.
std::uint64_t period_of(int i) { return 11 + static_cast<std::uint64_t>(i % 100) * 10; }

void BM_Tick_1000PeriodicTimers(benchmark::State& state) {
    std::vector<chronel::TimerId> ids;
    std::uint64_t calls = 0;
    for (int i = 0; i < kTimers; ++i) {
        ids.push_back(chronel::add_timer(period_of(i), true, [&calls](chronel::TimerId, const chronel::TimerContext&) {
            ++calls;
        }));
    }
    for (auto _ : state) chronel::process_expirations(1);
    for (chronel::TimerId id : ids) chronel::cancel_timer(id);
    state.counters["callbacks_per_tick"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Tick_1000PeriodicTimers);

// A pulse emitter of 10 ms, one of 1000 ms and a switch-back of 300 ms, set again
// by its own firing: each firing's timer clock, and the ticks on which any ran.
struct FastEmitterRun {
    std::mutex mutex;
    std::uint64_t fast_calls = 0;
    bool track_ticks = false;  // the seam serves every tick it is given anyway
    std::set<std::uint64_t> ticks_served;
    std::optional<std::uint64_t> last_second;
    std::uint64_t step_count = 0, step_sum = 0, step_max = 0;
    std::uint64_t switch_set_at = 0;
    std::uint64_t switch_count = 0, switch_sum = 0, switch_max = 0;
    std::vector<chronel::TimerId> ids;  // the two emitters
    chronel::TimerId switchback = 0;

    void served(std::uint64_t now) {
        if (track_ticks) ticks_served.insert(now);
    }

    void start() {
        const std::uint64_t now = chronel::clock_ms();
        std::lock_guard lock(mutex);
        ids.push_back(chronel::add_timer(10, true, [this](chronel::TimerId, const chronel::TimerContext&) {
            std::lock_guard lock(mutex);
            ++fast_calls;
            served(chronel::clock_ms());
        }));
        ids.push_back(chronel::add_timer(1000, true, [this](chronel::TimerId, const chronel::TimerContext&) {
            const std::uint64_t now = chronel::clock_ms();
            std::lock_guard lock(mutex);
            served(now);
            if (last_second) {
                const std::uint64_t step = now - *last_second;
                ++step_count;
                step_sum += step;
                step_max = std::max(step_max, step);
            }
            last_second = now;
        }));
        switch_set_at = now;
        switchback = chronel::add_timer(300, false, [this](chronel::TimerId, const chronel::TimerContext&) {
            fired_switchback();
        });
    }
    void fired_switchback() {
        const std::uint64_t now = chronel::clock_ms();
        std::lock_guard lock(mutex);
        served(now);
        const std::uint64_t delay = now - switch_set_at;
        ++switch_count;
        switch_sum += delay;
        switch_max = std::max(switch_max, delay);
        switch_set_at = now;
        switchback = chronel::add_timer(300, false, [this](chronel::TimerId, const chronel::TimerContext&) {
            fired_switchback();
        });
    }
    void stop() {
        std::vector<chronel::TimerId> all;
        {
            std::lock_guard lock(mutex);
            all = ids;
        }
        for (chronel::TimerId id : all) chronel::cancel_timer(id);
        // The switch-back sets itself again from its callback: cancel until the
        // one cancelled is the last one set.
        for (;;) {
            chronel::TimerId id = 0;
            {
                std::lock_guard lock(mutex);
                id = switchback;
            }
            chronel::cancel_timer(id);
            std::lock_guard lock(mutex);
            if (switchback == id) break;
        }
    }
    // Under the mutex.
    void report(benchmark::State& state) {
        state.counters["step_1000_mean_ms"] =
            static_cast<double>(step_sum) / static_cast<double>(std::max<std::uint64_t>(step_count, 1));
        state.counters["step_1000_max_ms"] = static_cast<double>(step_max);
        state.counters["switchback_300_mean_ms"] =
            static_cast<double>(switch_sum) / static_cast<double>(std::max<std::uint64_t>(switch_count, 1));
        state.counters["switchback_300_max_ms"] = static_cast<double>(switch_max);
        state.counters["switchbacks"] = static_cast<double>(switch_count);
    }
};

// Through the tick seam: how many ticks a second the library serves with the fast
// emitter, and where the others land on the timer clock.
void BM_Tick_FastPulseEmitter(benchmark::State& state) {
    FastEmitterRun run;
    run.start();
    for (auto _ : state) chronel::process_expirations(1);
    run.stop();
    state.SetItemsProcessed(state.iterations());  // ticks
    std::lock_guard lock(run.mutex);
    run.report(state);
    state.counters["fast_calls_per_tick"] =
        static_cast<double>(run.fast_calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Tick_FastPulseEmitter);

using Clock = std::chrono::steady_clock;

struct Lateness {
    std::mutex mutex;
    Clock::time_point clock_zero;  // wall time at which the timer clock would read 0
    std::uint64_t count = 0;
    std::uint64_t skipped = 0;  // slots passed without a call of their own
    double clock_sum = 0, clock_max = 0, wall_sum = 0, wall_max = 0;
};

struct Probe {
    Lateness* stats;
    std::uint64_t first_deadline;
    std::uint64_t period;
    std::uint64_t last_slot = 0;  // 0: none yet
};

void BM_Lateness_1000PeriodicTimers_RealThread(benchmark::State& state) {
    Lateness stats;
    for (auto _ : state) {
        // The first expiry comes 250 ms after start and adds 11 to the clock (which the
        // tick benchmark has already moved on).
        const auto clock_at_start = static_cast<std::int64_t>(chronel::clock_ms());
        stats.clock_zero = Clock::now() + std::chrono::milliseconds(250 - 11 - clock_at_start);
        chronel::start();
        std::vector<chronel::TimerId> ids;
        const std::uint64_t now = chronel::clock_ms();
        for (int i = 0; i < kTimers; ++i) {
            auto probe = std::make_shared<Probe>(Probe{&stats, now + period_of(i), period_of(i)});
            ids.push_back(chronel::add_timer(
                period_of(i), true,
                [](chronel::TimerId, const chronel::TimerContext& context) {
                    auto* p = static_cast<Probe*>(context.get());
                    // Late against the last slot of its schedule the clock has
                    // reached; a thread woken late skips the slots it missed.
                    const std::uint64_t now = chronel::clock_ms();
                    const std::uint64_t slot =
                        p->first_deadline + (now - p->first_deadline) / p->period * p->period;
                    const std::uint64_t skipped = p->last_slot == 0 ? 0 : (slot - p->last_slot) / p->period - 1;
                    p->last_slot = slot;
                    const double clock_late = static_cast<double>(now - slot);
                    const double wall_late =
                        std::chrono::duration<double, std::milli>(
                            Clock::now() - (p->stats->clock_zero + std::chrono::milliseconds(slot)))
                            .count();
                    std::lock_guard lock(p->stats->mutex);
                    ++p->stats->count;
                    p->stats->skipped += skipped;
                    p->stats->clock_sum += clock_late;
                    p->stats->clock_max = std::max(p->stats->clock_max, clock_late);
                    p->stats->wall_sum += wall_late;
                    p->stats->wall_max = std::max(p->stats->wall_max, wall_late);
                },
                probe));
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        for (chronel::TimerId id : ids) chronel::cancel_timer(id);
    }
    std::lock_guard lock(stats.mutex);
    const auto n = static_cast<double>(std::max<std::uint64_t>(stats.count, 1));
    state.counters["callbacks"] = static_cast<double>(stats.count);
    state.counters["slots_skipped"] = static_cast<double>(stats.skipped);
    state.counters["clock_late_mean_ms"] = stats.clock_sum / n;
    state.counters["clock_late_max_ms"] = stats.clock_max;
    state.counters["wall_late_mean_ms"] = stats.wall_sum / n;
    state.counters["wall_late_max_ms"] = stats.wall_max;
}

std::optional<long> chronel_switches() { return tavik::test_support::thread_switches("chronel"); }

// On the real timer thread for 10 s: its ticks served and its wake-ups per second
// with the fast emitter, and the 1000 ms steps and 300 ms switch-backs beside it.
void BM_FastPulseEmitter_RealThread(benchmark::State& state) {
    constexpr auto kRun = std::chrono::seconds(10);
    for (auto _ : state) {
        chronel::start();
        // The thread names itself once it runs.
        for (int i = 0; i < 1000 && !chronel_switches(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FastEmitterRun run;
        run.track_ticks = true;
        const auto switches0 = chronel_switches();
        const std::uint64_t clock0 = chronel::clock_ms();
        const auto t0 = Clock::now();
        run.start();
        std::this_thread::sleep_for(kRun);
        run.stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto switches1 = chronel_switches();
        const std::uint64_t clock1 = chronel::clock_ms();
        std::lock_guard lock(run.mutex);
        run.report(state);
        state.counters["fast_calls_per_s"] = static_cast<double>(run.fast_calls) / seconds;
        state.counters["ticks_served_per_s"] = static_cast<double>(run.ticks_served.size()) / seconds;
        state.counters["clock_ticks_per_s"] = static_cast<double>((clock1 - clock0) / chronel::kTickMs) / seconds;
        if (switches0 && switches1)
            state.counters["wakeups_per_s"] = static_cast<double>(*switches1 - *switches0) / seconds;
    }
}

// Registered last: they start the real timer thread, after which the seam is off limits.
BENCHMARK(BM_Lateness_1000PeriodicTimers_RealThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FastPulseEmitter_RealThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    ::_exit(0);
}
