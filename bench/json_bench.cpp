// Parse and compact-write speed on a model-sized document (~20,000 leaves).
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"

namespace {
namespace tj = tavik::json;

// 200 devices x 100 leaves: numbers of every kind, strings, booleans, nulls,
// in the nesting a model has.
tj::Value make_model() {
    tj::Value root = tj::Value::object();
    for (int d = 0; d < 200; ++d) {
        tj::Value dev = tj::Value::object();
        tj::Value regs = tj::Value::array();
        for (int r = 0; r < 80; ++r) {
            switch (r % 5) {
                case 0: regs.push_back(static_cast<std::uint64_t>(d * 1000 + r)); break;
                case 1: regs.push_back(-static_cast<std::int64_t>(r) * 7); break;
                case 2: regs.push_back(r * 0.37 + d); break;
                case 3: regs.push_back("value-" + std::to_string(r) + "-\u00e9"); break;
                default: regs.push_back(r % 2 == 0); break;
            }
        }
        dev["registers"] = std::move(regs);
        tj::Value st = tj::Value::object();
        for (int k = 0; k < 19; ++k) st["key" + std::to_string(k)] = k % 3 ? tj::Value(k * 1.5) : tj::Value(nullptr);
        dev["status"] = std::move(st);
        dev["name"] = "device " + std::to_string(d);
        root["dev" + std::to_string(d)] = std::move(dev);
    }
    return root;
}

const std::string& model_text() {
    static const std::string text = tj::to_pretty(make_model());
    return text;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = model_text();
    for (auto _ : state) {
        auto v = tj::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Text where every character of the strings is a \u escape: the hex digit
// reader's share of a parse at its largest.
void BM_ParseEscapes(benchmark::State& state) {
    static const std::string text = [] {
        std::string t = "[";
        for (int i = 0; i < 2000; ++i) {
            t += i ? ",\"" : "\"";
            for (int k = 0; k < 16; ++k) t += (k % 2) ? "\\u00E9" : "\\u0041";
            t += '"';
        }
        return t + "]";
    }();
    for (auto _ : state) {
        auto v = tj::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseEscapes)->Unit(benchmark::kMicrosecond);

void BM_WriteCompact(benchmark::State& state) {
    const tj::Value v = make_model();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = tj::to_compact(v);
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

// The same into a buffer that is kept between writes (no regrowth, no page faults).
void BM_WriteCompactReused(benchmark::State& state) {
    const tj::Value v = make_model();
    std::string s;
    for (auto _ : state) {
        s.clear();
        tj::append_compact(s, v);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_WriteCompactReused)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
