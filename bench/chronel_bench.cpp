// The timer library under 1,000 periodic timers: the cost of one tick (through the
// tick seam), then, on the real timer thread, how late callbacks run against their
// deadlines, in timer-clock milliseconds and in wall-clock milliseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chronel/chronel.hpp"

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

using Clock = std::chrono::steady_clock;

struct Lateness {
    std::mutex mutex;
    Clock::time_point clock_zero;  // wall time at which the timer clock would read 0
    std::uint64_t count = 0;
    double clock_sum = 0, clock_max = 0, wall_sum = 0, wall_max = 0;
};

struct Probe {
    Lateness* stats;
    std::uint64_t next_deadline;
    std::uint64_t period;
};

void BM_Lateness_1000PeriodicTimers_RealThread(benchmark::State& state) {
    Lateness stats;
    for (auto _ : state) {
        // The first expiry comes 250 ms after start and adds 11 to the clock (which the
        // tick benchmark has already moved on).
        const auto clock_at_start = static_cast<std::int64_t>(chronel::clock_ms());
        stats.clock_zero = Clock::now() + std::chrono::milliseconds(250 - 11 - clock_at_start);
        if (!chronel::start().ok()) std::abort();
        std::vector<chronel::TimerId> ids;
        const std::uint64_t now = chronel::clock_ms();
        for (int i = 0; i < kTimers; ++i) {
            auto probe = std::make_shared<Probe>(Probe{&stats, now + period_of(i), period_of(i)});
            ids.push_back(chronel::add_timer(
                period_of(i), true,
                [](chronel::TimerId, const chronel::TimerContext& context) {
                    auto* p = static_cast<Probe*>(context.get());
                    const double clock_late = static_cast<double>(chronel::clock_ms() - p->next_deadline);
                    const double wall_late =
                        std::chrono::duration<double, std::milli>(
                            Clock::now() - (p->stats->clock_zero +
                                            std::chrono::milliseconds(p->next_deadline)))
                            .count();
                    p->next_deadline += p->period;
                    std::lock_guard lock(p->stats->mutex);
                    ++p->stats->count;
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
    state.counters["clock_late_mean_ms"] = stats.clock_sum / n;
    state.counters["clock_late_max_ms"] = stats.clock_max;
    state.counters["wall_late_mean_ms"] = stats.wall_sum / n;
    state.counters["wall_late_max_ms"] = stats.wall_max;
}
// Registered last: it starts the real timer thread, after which the seam is off limits.
BENCHMARK(BM_Lateness_1000PeriodicTimers_RealThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    ::_exit(0);
}
