// Round trips of the model's requests, measured beside the floor they are built on: a
// bare request to another thread and its reply (mutex, condition variable, one-shot
// reply). Run: statra_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "statra/store.hpp"

namespace {

using statra::ChangeOrigin;
using statra::Value;

// ---- the floor ----------------------------------------------------------------------

struct FloorReply {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<int> value;
};

class FloorServer {
public:
    FloorServer() {
        std::thread([this] {
            while (true) {
                std::shared_ptr<FloorReply> reply;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [this] { return !queue_.empty(); });
                    reply = std::move(queue_.front());
                    queue_.pop_front();
                }
                {
                    std::lock_guard lock(reply->mutex);
                    reply->value = 1;
                }
                reply->ready.notify_one();
            }
        }).detach();
    }
    int call() {
        auto reply = std::make_shared<FloorReply>();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(reply);
        }
        ready_.notify_one();
        std::unique_lock lock(reply->mutex);
        reply->ready.wait(lock, [&] { return reply->value.has_value(); });
        return *reply->value;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<FloorReply>> queue_;
};

FloorServer& floor_server() {
    static auto* server = new FloorServer;  // lives with its thread until exit
    return *server;
}

void BM_Floor_RequestReply(benchmark::State& state) {
    FloorServer& server = floor_server();
    for (auto _ : state) benchmark::DoNotOptimize(server.call());
}
BENCHMARK(BM_Floor_RequestReply)->UseRealTime()->Threads(1)->Threads(8);

// ---- console sink -------------------------------------------------------------------

// Where the lines go: /dev/null for the round trips (a real write call, nothing kept),
// a file for the line benchmark, or a file one write per line for comparison.
enum class SinkMode { DevNull, File, FilePerLine };
std::atomic<SinkMode> g_sink_mode{SinkMode::DevNull};
std::atomic<std::size_t> g_sink_calls{0};  // size_t: lock-free on 32-bit ARM too
std::atomic<std::size_t> g_write_calls{0};
int g_devnull = -1;
int g_file = -1;

void write_fd(int fd, std::string_view text) {
    g_write_calls.fetch_add(1, std::memory_order_relaxed);
    if (::write(fd, text.data(), text.size()) < 0) std::perror("write");
}

void sink(std::string_view lines) {
    g_sink_calls.fetch_add(1, std::memory_order_relaxed);
    switch (g_sink_mode.load(std::memory_order_relaxed)) {
        case SinkMode::DevNull:
            write_fd(g_devnull, lines);
            break;
        case SinkMode::File:
            write_fd(g_file, lines);
            break;
        case SinkMode::FilePerLine:
            while (!lines.empty()) {
                const std::size_t end = lines.find('\n') + 1;
                write_fd(g_file, lines.substr(0, end));
                lines.remove_prefix(end);
            }
            break;
    }
}

// ---- model requests -----------------------------------------------------------------

// Appends rather than using operator+, which trips GCC 12's -Wrestrict false positive at -O3.
std::string numbered(const char* base, int n) {
    std::string out = base;
    out += std::to_string(n);
    return out;
}

void set_round_trip(benchmark::State& state, const char* base) {
    const std::string path = numbered(base, state.thread_index());
    std::uint64_t i = 0;
    for (auto _ : state) {
        // Alternating values: every write is a change with its console line.
        if (!statra::store_set(path, ++i & 1, false, ChangeOrigin::system()).ok()) state.SkipWithError("set failed");
    }
}

void BM_Set_NoSubscriber(benchmark::State& state) { set_round_trip(state, "/bench/nosub/t"); }
BENCHMARK(BM_Set_NoSubscriber)->UseRealTime()->Threads(1)->Threads(8);

void BM_Set_OneSubscriber(benchmark::State& state) { set_round_trip(state, "/bench/sub/t"); }
BENCHMARK(BM_Set_OneSubscriber)->UseRealTime()->Threads(1)->Threads(8);

void BM_Get_Leaf(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(statra::store_get("/bench/leaf"));
}
BENCHMARK(BM_Get_Leaf)->UseRealTime()->Threads(1)->Threads(8);

void BM_Get_Root20k(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(statra::store_get(""));
}
BENCHMARK(BM_Get_Root20k)->UseRealTime()->Threads(1)->Threads(8);

// One write that changes 1,000 leaves; its 1,000 lines go to a file.
Value thousand_leaves(std::uint64_t v) {
    Value o = Value::object();
    for (int i = 0; i < 1000; ++i) o[numbered("leaf", 1000 + i)] = v;
    return o;
}

void lines_bench(benchmark::State& state, SinkMode mode) {
    const Value values[2] = {thousand_leaves(1), thousand_leaves(2)};
    g_sink_mode = mode;
    const std::size_t sinks_before = g_sink_calls.load();
    const std::size_t writes_before = g_write_calls.load();
    static std::uint64_t i = 0;  // across runs too, so that every write changes all leaves
    for (auto _ : state) {
        if (!statra::store_set("/lines", values[++i & 1], false, ChangeOrigin::system()).ok()) {
            state.SkipWithError("set failed");
        }
    }
    g_sink_mode = SinkMode::DevNull;
    const auto n = static_cast<double>(state.iterations());
    state.counters["sink_calls_per_write"] = static_cast<double>(g_sink_calls.load() - sinks_before) / n;
    state.counters["write_calls_per_write"] = static_cast<double>(g_write_calls.load() - writes_before) / n;
}
void BM_Write1000Leaves_LinesToFile(benchmark::State& state) { lines_bench(state, SinkMode::File); }
BENCHMARK(BM_Write1000Leaves_LinesToFile)->UseRealTime();
void BM_Write1000Leaves_OneWritePerLine(benchmark::State& state) { lines_bench(state, SinkMode::FilePerLine); }
BENCHMARK(BM_Write1000Leaves_OneWritePerLine)->UseRealTime();

void prepare_model() {
    // About 20,000 leaves: 200 devices of 100 values.
    Value big = Value::object();
    for (int d = 0; d < 200; ++d) {
        Value& device = big[numbered("dev", 1000 + d)];
        for (int v = 0; v < 100; ++v) device[numbered("v", 100 + v)] = d * 100 + v;
    }
    Value bench = Value::object();
    bench["leaf"] = 42;
    Value doc = Value::object();
    doc["big"] = std::move(big);
    doc["bench"] = std::move(bench);
    statra::Options options;
    options.line_sink = sink;
    if (!statra::start(std::move(doc), std::move(options)).ok()) std::abort();
    for (int t = 0; t < 8; ++t) {
        statra::store_subscribe(numbered("/bench/sub/t", t),
                                [](const std::string&, const Value&, const Value& v, const ChangeOrigin&,
                                   const statra::Context&) { benchmark::DoNotOptimize(v); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    char name[] = "/tmp/statra-bench-lines-XXXXXX";
    g_file = ::mkstemp(name);
    if (g_devnull < 0 || g_file < 0) return 1;
    ::unlink(name);
    prepare_model();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    ::_exit(0);  // the model's threads run until the process ends
}
