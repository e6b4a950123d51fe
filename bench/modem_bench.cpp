// One status reading of the modem (five queries, answers parsed, the two JSON
// values built) against the scripted modem on a pseudo-terminal. The CPU column
// is the reading thread's own time per cycle; the simulated modem runs on its own
// thread and is not counted in it.
#include <benchmark/benchmark.h>

#include "modem/fake_modem.hpp"
#include "modem/status.hpp"

namespace {

using namespace tavik::modem;

void BM_StatusCycle(benchmark::State& state) {
    testing::FakeModem modem;
    auto port = open_modem_port();
    if (!port) {
        state.SkipWithError(port.error().text().c_str());
        return;
    }
    tavik::DeviceEnv env;
    env.print = [](std::string_view) {};
    const ModemTimings timings;
    UrcState urc;
    const UrcHandler handler = [&](std::string_view line) { return handle_unsolicited(urc, line, {}); };
    for (auto _ : state) {
        ModemStatus status = read_modem_status(*port, handler, env, timings);
        benchmark::DoNotOptimize(qcsq_json(status));
        benchmark::DoNotOptimize(network_json(status));
    }
}
BENCHMARK(BM_StatusCycle)->Unit(benchmark::kMicrosecond);

void BM_ParseStatusAnswers(benchmark::State& state) {
    for (auto _ : state) {
        ModemStatus s;
        auto q = parse_qcsq("+QCSQ: \"LTE\",-52,-81,195,-10");
        s.qcsq_mode = q->mode;
        s.qcsq_values = q->values;
        s.registration_stat = parse_creg("+CREG: 0,1");
        s.operator_name = parse_cops("+COPS: 0,0,\"Telia\",7");
        auto cell = parse_qnwinfo("+QNWINFO: \"FDD LTE\",\"24801\",\"LTE BAND 3\",1300");
        s.rat = cell->rat;
        benchmark::DoNotOptimize(qcsq_json(s));
        benchmark::DoNotOptimize(network_json(s));
    }
}
BENCHMARK(BM_ParseStatusAnswers);

}  // namespace

BENCHMARK_MAIN();
