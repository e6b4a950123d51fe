// A full random-address commissioning of 64 control gear (and of 4, quickly): the runtime's gear
// scan through the real link thread against the simulated microcontroller on
// a pseudo-terminal, with the production waits (100 ms after RANDOMISE, 50 ms
// before each VERIFY). Reports the COMPARE operations per device against the
// binary search's bound (one probe at 0xFFFFFF, 24 halvings, one final check)
// and the COMPARE frames on the wire, which include the link layer's retries
// of collided answers.
#include <thread>

#include <benchmark/benchmark.h>

#include "dali/runtime.hpp"
#include "dali/sim_mcu.hpp"
#include "dali/test_support.hpp"
#include "dali/uart.hpp"

using namespace tavik::dali;

namespace {

void commission_gear(benchmark::State& state) {
    testing::Capture::get();  // console lines and log records are collected, not printed
    const bool production_waits = state.range(0) != 0;
    const int gear_count = static_cast<int>(state.range(1));
    double compares = 0, frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing::VirtualBus vbus;
        uint32_t x = 987654321;
        vbus.locked([&](testing::VirtualBus& v) {
            for (int i = 0; i < gear_count; ++i) {
                x = x * 1103515245u + 12345u;
                auto& g = v.gear[0][static_cast<uint8_t>(testing::unaddressed_key + i)];
                g.randoms = {(x >> 8) & 0xFFFFFF};
                g.answers[0x99] = 6;
            }
            return 0;
        });
        testing::SimMcu sim(vbus);
        testing::SharedFakeEnv model;
        DaliBusCounters counters;
        DaliLink link(LinkConfig{sim.path(), {}, model.env(), &counters, {}});
        std::thread thread([&] { link.run(); });
        auto sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        // The real clock; the scans' own waits real or none.
        tavik::DeviceEnv env = model.env();
        env.now = [] { return std::chrono::steady_clock::now(); };
        if (production_waits)
            env.sleep_until = [](tavik::DeviceEnv::Instant until, const std::function<void(tavik::DeviceEnv::Instant)>&) {
                std::this_thread::sleep_until(until);
            };
        RuntimeDeps deps{DaliBus::over([&](uint8_t c, std::vector<uint8_t> d) { return link.request(c, std::move(d)); },
                                       counters, sleeper),
                         env, []() -> tavik::Status { return {}; }, {}, {}};
        DaliRuntime runtime({{1, true, false, {}}, {2, false, false, {}}}, std::move(deps));
        testing::Capture::get().clear();
        state.ResumeTiming();
        runtime.execute(queued::GearScan{1, 0x00});
        state.PauseTiming();
        link.stop();
        thread.join();
        for (const auto& r : sim.requests())
            if (r.cmd == link_frame_forward16 && r.data.size() == 4 && r.data[1] == special_compare) ++frames;
        auto found = model.env().get("/dali/status/ch1/commissioning/devicesFound");
        if (!found || *found != gear_count) state.SkipWithError("not every gear was found");
        for (const auto& line : testing::Capture::get().take_lines())
            if (line.rfind("[dali] COMPARE \u2192", 0) == 0) ++compares;
        state.ResumeTiming();
    }
    state.counters["compares_per_device"] = benchmark::Counter(compares / gear_count, benchmark::Counter::kAvgIterations);
    state.counters["compare_frames_per_device"] = benchmark::Counter(frames / gear_count, benchmark::Counter::kAvgIterations);
}

}  // namespace

// Each unanswered COMPARE costs the link's real answer time-out, so a bus of
// 64 takes about 20 s even without the production waits; the small bus
// without them is the smoke run's.
BENCHMARK(commission_gear)->Args({1, 64})->Args({0, 4})->ArgNames({"waits", "gear"})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
