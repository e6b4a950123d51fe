// Lua engines: sys.get of a 100-meter status subtree and sys.set of one leaf
// (per call, through the fast engine's interpreter), the latency from a model
// change to a Lua callback's write beside the bare subscribe round trip, and
// the interpreter heap of an engine with 50 small rules.
// Run: lua_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loggers/logger.hpp"
#include "rules/lua.hpp"
#include "rules/lua_engine.hpp"
#include "statra/store.hpp"

namespace {

using nlohmann::json;
using statra::ChangeOrigin;
using namespace tavik::rules;

void start_model() {
    static const bool started = [] {
        tavik::install_global_logger(std::make_shared<const tavik::Logger>(std::vector<tavik::LogSink>{}));
        statra::Options options;
        options.line_sink = [](std::string_view) {};
        json meters = json::object();
        for (int i = 0; i < 100; ++i)
            meters[fmt::format("m{:03}", i)] = {{"energy", 12345.678 + i}, {"power", 1.5 * i}, {"voltage", 230.1},
                                                {"serial", fmt::format("SN{:08}", i)}, {"ok", true}};
        json doc = {{"meters", {{"status", meters}}}, {"leaf", 0}};
        if (!statra::start(doc, options).ok()) std::abort();
        statra::store_subscribe("/bare/in", [](const std::string&, const json&, const json& v, const ChangeOrigin&,
                                               const statra::Context&) {
            (void)statra::store_set_nowait("/bare/out", v, false, ChangeOrigin::automation());
        });
        return true;
    }();
    (void)started;
}

// A function of the fast engine that runs `body` once per call, kept in the
// registry; called under the run lock as the worker does.
int compile(LuaEngine& e, const char* body) {
    auto run = lock_lua_engine(e);
    if (luaL_loadstring(e.L, body) != LUA_OK) std::abort();
    return luaL_ref(e.L, LUA_REGISTRYINDEX);
}

void call(LuaEngine& e, int ref) {
    lua_rawgeti(e.L, LUA_REGISTRYINDEX, ref);
    if (!lua_call_protected(e.L, 0).ok()) std::abort();
}

void BM_SysGet100Meters(benchmark::State& state) {
    start_model();
    LuaEngine& e = lua_engine(false);
    const int ref = compile(e, "local v = sys.get('/meters/status')");
    auto run = lock_lua_engine(e);
    for (auto _ : state) call(e, ref);
}
BENCHMARK(BM_SysGet100Meters)->Unit(benchmark::kMicrosecond);

void BM_SysSetLeaf(benchmark::State& state) {
    start_model();
    LuaEngine& e = lua_engine(false);
    const int ref = compile(e, "n = (n or 0) + 1; sys.set('/leaf', n)");
    auto run = lock_lua_engine(e);
    for (auto _ : state) call(e, ref);
}
BENCHMARK(BM_SysSetLeaf)->Unit(benchmark::kMicrosecond);

template <class F>
void wait_for(const char* path, std::int64_t want, F&& on_timeout) {
    for (int spins = 0; spins < 10'000'000; ++spins) {
        auto v = statra::store_get(path);
        if (v && *v == want) return;
    }
    on_timeout();
}

void BM_BareSubscribeRoundTrip(benchmark::State& state) {
    start_model();
    std::int64_t i = 0;
    for (auto _ : state) {
        ++i;
        (void)statra::store_set_nowait("/bare/in", i, false, ChangeOrigin::rest());
        wait_for("/bare/out", i, [&] { state.SkipWithError("no answer"); });
    }
}
BENCHMARK(BM_BareSubscribeRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ChangeToLuaCallback(benchmark::State& state) {
    start_model();
    static const bool rule = [] {
        LuaRule r;
        r.script = "rule.subscribe('/lat/in', function(_, v) sys.set('/lat/out', v) end)";
        start_lua_rule(1, std::nullopt, r);
        return true;
    }();
    (void)rule;
    std::int64_t i = 0;
    for (auto _ : state) {
        ++i;
        (void)statra::store_set_nowait("/lat/in", i, false, ChangeOrigin::rest());
        wait_for("/lat/out", i, [&] { state.SkipWithError("no answer"); });
    }
}
BENCHMARK(BM_ChangeToLuaCallback)->Unit(benchmark::kMicrosecond);

// The slow engine is used by nothing else here: its heap is the rules' own
// plus the libraries'.
long rss_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_HeapWith50Rules(benchmark::State& state) {
    start_model();
    const long rss_before = rss_kib();
    LuaEngine& e = lua_engine(true);
    const std::size_t empty = e.mem_used;
    for (int i = 0; i < 50; ++i) {
        LuaRule r;
        r.slow = true;
        r.script = fmt::format(
            "local last = 0\n"
            "rule.subscribe('/r{0}/in', function(_, v) last = v; sys.set('/r{0}/out', v * 2) end)\n"
            "rule.setInterval(function() sys.set('/r{0}/tick', last) end, 60000)\n",
            i);
        start_lua_rule(100 + i, std::nullopt, r);
    }
    for (auto _ : state) benchmark::DoNotOptimize(e.mem_used);
    state.counters["heap_empty_KiB"] = static_cast<double>(empty) / 1024;
    state.counters["heap_50_rules_KiB"] = static_cast<double>(e.mem_used) / 1024;
    // The whole process's growth: engine, worker thread and 50 rules.
    state.counters["rss_growth_KiB"] = static_cast<double>(rss_kib() - rss_before);
}
BENCHMARK(BM_HeapWith50Rules)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
