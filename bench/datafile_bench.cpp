// Save of a model of about 20,000 leaves (half of them under "status"
// members), with the heap's peak during the save. Heap figures come from
// counting operator new/delete in this binary.
// Replacing operator new with malloc is the point here, not a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <statra/store.hpp>

#include "datafile/datafile.hpp"
#include "persist/persist.hpp"

namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
    if (!p) return;
    const auto n = static_cast<long long>(malloc_usable_size(p));
    long long now = g_live.fetch_add(n) + n;
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {
using Json = nlohmann::json;

std::string g_dir;

// 2 subsystems x 200 devices x (25 settings + 25 live values) = 20,000 leaves.
Json make_model() {
    Json doc = Json::object();
    for (const char* root : {"modbus", "mbus"}) {
        Json devices = Json::array();
        Json status = Json::object();
        for (int d = 0; d < 200; ++d) {
            Json conf = Json::object();
            Json live = Json::object();
            for (int k = 0; k < 25; ++k) {
                conf["setting" + std::to_string(k)] = (k % 3 == 0)   ? Json("text value " + std::to_string(d))
                                                      : (k % 3 == 1) ? Json(static_cast<uint64_t>(d * k))
                                                                     : Json(d * 0.25 + k);
                live["value" + std::to_string(k)] = d * 1.5 + k;
            }
            devices.push_back({{"id", static_cast<uint64_t>(d)}, {"conf", std::move(conf)}});
            status["dev" + std::to_string(d)] = std::move(live);
        }
        doc[root] = {{"conf", {{"devices", std::move(devices)}}}, {"status", std::move(status)}};
    }
    return doc;
}

void setup_once() {
    static bool done = [] {
        char tmpl[] = "/tmp/tavik-bench-XXXXXX";
        g_dir = ::mkdtemp(tmpl);
        ::mkdir((g_dir + "/bin").c_str(), 0755);
        // A stand-in "busybox" that returns at once: the figure is the save's
        // own cost, not the flash's.
        (void)::symlink("/bin/true", (g_dir + "/bin/busybox").c_str());
        ::setenv("PATH", (g_dir + "/bin").c_str(), 1);
        statra::Options quiet;
        quiet.line_sink = [](std::string_view) {};
        if (!statra::start(make_model(), quiet).ok()) std::abort();
        tavik::set_data_file_path(g_dir + "/data.json");
        return true;
    }();
    (void)done;
}

void BM_SaveDataFile(benchmark::State& state) {
    setup_once();
    long long worst = 0;
    for (auto _ : state) {
        const long long base = g_live.load();
        g_peak.store(base);
        if (!tavik::save_data_file().ok()) state.SkipWithError("save failed");
        worst = std::max(worst, g_peak.load() - base);
    }
    struct stat st {};
    ::stat((g_dir + "/data.json").c_str(), &st);
    state.counters["file_bytes"] = static_cast<double>(st.st_size);
    state.counters["heap_peak_bytes"] = static_cast<double>(worst);
}
BENCHMARK(BM_SaveDataFile)->Unit(benchmark::kMillisecond);

// The parts: the model copy, and the pretty text of the nulled copy.
void BM_ModelCopy(benchmark::State& state) {
    setup_once();
    for (auto _ : state) benchmark::DoNotOptimize(statra::store_get(""));
}
BENCHMARK(BM_ModelCopy)->Unit(benchmark::kMillisecond);

void BM_PrettyText(benchmark::State& state) {
    setup_once();
    Json model = *statra::store_get("");
    tavik::null_status_members(model);
    for (auto _ : state) benchmark::DoNotOptimize(tavik::data_file_text(model));
}
BENCHMARK(BM_PrettyText)->Unit(benchmark::kMillisecond);

// The persist guard's size check of a write of a 1 MB table.
void BM_PersistCheckWrite1MB(benchmark::State& state) {
    tavik::PersistTables tables;
    Json value = Json::object();
    for (int i = 0; i < 20000; ++i) value["k" + std::to_string(i)] = std::string(40, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(tables.check_write("/persist/big", value));
    state.counters["value_bytes"] = static_cast<double>(tavik::persist_value_size(value));
}
BENCHMARK(BM_PersistCheckWrite1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
