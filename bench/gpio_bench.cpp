// How long the ADC sampler holds the DriverData lock for one sample (the output
// callback waits that long at worst): every sample reads its value file, NTC
// samples also switch the excitation and wait the 2 ms settle time. Each
// iteration is one whole locked sample on the scripted chip; the counters give
// the median, mean, 99.9th percentile and maximum over --samples=N samples
// (10,000 unless given; the smoke run takes a few).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "gpio_fake/fake_gpio.hpp"
#include "gpio/korvel.hpp"

namespace {

using namespace tavik::gpio;

void adc_lock_hold(benchmark::State& state) {
    const bool ntc = state.range(0) != 0;
    const auto dir = std::filesystem::temp_directory_path() / ("gpio-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    FakeGpio fake;
    fake.add_chip("74hc595", 8);
    DriverData d;
    for (unsigned i = 0; i < kChannels; ++i) {
        d.pull_ups[i] = (*fake.open_line("74hc595", i))->request(Request::Output, "bench").value();
        d.value_paths[i] = (dir / ("in_voltage" + std::to_string(i) + "_raw")).string();
        std::ofstream(d.value_paths[i]) << 1000 + i << "\n";
        d.adc_enabled[i] = true;
        d.adc_mode[i] = ntc ? AdcMode::Ntc : AdcMode::Linear;
        d.multiplier[i] = 1;
        d.threshold[i] = 0.01;
        d.beta[i] = 3435;
    }
    std::vector<double> holds;
    holds.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto status = adc_step(d);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(status);
        holds.push_back(us);
    }
    std::sort(holds.begin(), holds.end());
    double total = 0;
    for (double h : holds) total += h;
    auto at = [&](double q) { return holds[std::min(holds.size() - 1, static_cast<size_t>(q * holds.size()))]; };
    state.counters["max_hold_us"] = holds.back();
    state.counters["p999_hold_us"] = at(0.999);
    state.counters["median_hold_us"] = at(0.5);
    state.counters["mean_hold_us"] = total / static_cast<double>(holds.size());
    std::filesystem::remove_all(dir);
}
}  // namespace

int main(int argc, char** argv) {
    // The percentiles need a fixed number of samples, which this library's
    // --benchmark_min_time cannot ask for; --samples is taken out before it parses.
    benchmark::IterationCount samples = 10000;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--samples=")) {
            const auto digits = arg.substr(10);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), samples).ec != std::errc{} || samples < 1) {
                std::fprintf(stderr, "usage: %s [--samples=N] [benchmark options]\n", argv[0]);
                return 2;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::RegisterBenchmark("adc_lock_hold", adc_lock_hold)
        ->Arg(0)->Arg(1)->ArgNames({"ntc"})->Iterations(samples)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
