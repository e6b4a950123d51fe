// DALI forward frames per second through the real link thread (production
// timings) against the simulated microcontroller on a pseudo-terminal, for one
// requester and for several keeping the queue busy; and the receive parser's
// cost per frame. Each forward frame on a real line takes at least its 19 bits
// at 1200 bit/s (15.8 ms) plus settling time, so the bus allows roughly 30 to
// 60 frames per second; the link must not be the slower part.
#include <thread>

#include <benchmark/benchmark.h>

#include "dali/cmd.hpp"
#include "dali/sim_mcu.hpp"
#include "dali/test_support.hpp"
#include "dali/uart.hpp"

using namespace tavik::dali;

namespace {

// The link logs through the process-wide logger; the capture installs one.
// Console lines are dropped.
void quiet() {
    static const bool done = [] {
        testing::Capture::get();
        set_dali_print_sink([](std::string_view) {});
        return true;
    }();
    (void)done;
}

void forward_frames(benchmark::State& state) {
    quiet();
    testing::VirtualBus vbus;
    vbus.locked([](testing::VirtualBus& v) {
        for (uint8_t a = 0; a < 4; ++a) v.gear[0][a].answers = {{0xA0, 254}};
    });
    testing::SimMcu sim(vbus);
    testing::SharedFakeEnv model;
    DaliBusCounters counters;
    DaliLink link(LinkConfig{sim.path(), {}, model.env(), &counters, {}});
    std::thread thread([&] { link.run(); });
    const int requesters = static_cast<int>(state.range(0));
    constexpr int per_requester = 8;
    int failed = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int r = 0; r < requesters; ++r) {
            threads.emplace_back([&, r] {
                DaliBus bus = DaliBus::over([&](uint8_t c, std::vector<uint8_t> d) { return link.request(c, std::move(d)); },
                                            counters, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
                for (int i = 0; i < per_requester; ++i) {
                    auto reply = dali_query(bus, 1, static_cast<uint8_t>(r % 4), 0xA0);
                    if (!reply || reply->response != 254) ++bad;
                }
            });
        }
        for (auto& t : threads) t.join();
        failed += bad;
    }
    link.stop();
    thread.join();
    if (failed) state.SkipWithError("a forward frame failed");
    state.SetItemsProcessed(state.iterations() * requesters * per_requester);
}

void parse_frames(benchmark::State& state) {
    quiet();
    testing::SharedFakeEnv model;
    DaliBusCounters counters;
    DaliLink link(LinkConfig{"/nonexistent", {}, model.env(), &counters, {}});
    std::vector<uint8_t> stream;
    for (int i = 0; i < 64; ++i) {
        auto f = testing::sim_frame(static_cast<uint8_t>(i % 255 + 1), 0x81, {1, 0, static_cast<uint8_t>(i)});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (auto _ : state) {
        std::vector<uint8_t> buffer = stream;
        for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(link.parse(buffer, static_cast<uint8_t>(i % 255 + 1)));
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

}  // namespace

BENCHMARK(forward_frames)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(parse_frames);
BENCHMARK_MAIN();
