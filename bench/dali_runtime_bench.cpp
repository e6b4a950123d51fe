// The DALI runtime thread's wake-ups while it only polls: 16 gear whose level
// is read every 2 s (status polls off), on the real clock, over a virtual bus
// that answers at once. Reports the thread's passes (each one wake-up) and the
// frames it sent, both per second: a thread that sleeps until the next gear is
// due makes about one pass per frame.
#include <thread>

#include <benchmark/benchmark.h>

#include "dali/runtime.hpp"
#include "dali/test_support.hpp"

using namespace tavik::dali;

namespace {

void poll_16_gear(benchmark::State& state) {
    testing::Capture::get();  // console lines and log records are collected, not printed
    const auto span = std::chrono::seconds(state.range(0));
    double passes = 0, frames = 0, seconds = 0;
    for (auto _ : state) {
        testing::VirtualBus vbus;
        std::vector<DaliGear> gear;
        for (uint8_t a = 0; a < 16; ++a) {
            vbus.gear[0][a].answers = {{0xA0, 100}};
            DaliGear g;
            g.address = a;
            g.level_period = std::chrono::seconds(2);
            g.status_period = std::chrono::seconds(0);
            g.next_level = g.next_status = std::chrono::steady_clock::now() - poll_mark_backdate;
            gear.push_back(g);
        }
        testing::SharedFakeEnv model;
        tavik::DeviceEnv env = model.env();
        env.now = [] { return std::chrono::steady_clock::now(); };
        DaliBusCounters counters;
        RuntimeDeps deps{vbus.bus(counters), env, []() -> tavik::Status { return {}; }, {}, {}};
        DaliRuntime runtime({{1, true, false, std::move(gear)}, {2, false, false, {}}}, std::move(deps));
        DaliRuntimeThread thread(runtime);
        if (!thread.start()) {
            state.SkipWithError("the runtime thread did not start");
            return;
        }
        // The first round reads every gear at once; count from the second on.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto p0 = thread.passes();
        const auto f0 = vbus.sent().size();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        passes += static_cast<double>(thread.passes() - p0);
        frames += static_cast<double>(vbus.sent().size() - f0);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        testing::Capture::get().clear();
    }
    state.counters["wakeups_per_s"] = passes / seconds;
    state.counters["frames_per_s"] = frames / seconds;
}

}  // namespace

// Seconds measured: 20 for the figure, 2 for the smoke run.
BENCHMARK(poll_16_gear)->Arg(20)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
