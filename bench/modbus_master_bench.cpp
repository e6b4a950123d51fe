// The Modbus master's cost per poll: one full pass over 200 holding registers
// of one TCP device (one request each) against a fast simulated slave on
// loopback, with the bus's pauses taken out. Real time per pass includes the
// slave and the loopback round trips; CPU time is the bus thread's own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "modbus/poll.hpp"
#include "modbus/sim_slave.hpp"
#include "modbus/tcp_client.hpp"
#include "statra/store.hpp"

using namespace tavik::modbus;

namespace {

// The program's own environment without the bus's pauses, counting the
// values published and passing them into the model only when `model`.
tavik::DeviceEnv no_pause_env(bool model, int64_t& published) {
    tavik::DeviceEnv env = modbus_device_env(BusKind::Tcp);
    env.sleep_until = [](Instant, const std::function<void(Instant)>&) {};
    env.set = [model, &published, set = env.set](const std::string& path, nlohmann::json value, bool force) {
        ++published;
        if (model) set(path, std::move(value), force);
    };
    return env;
}

// Publishing into the running model when `changing`: every value changes every pass.
void pass(benchmark::State& state, bool changing) {
    static const bool started = [] {
        statra::Options quiet;
        quiet.line_sink = [](std::string_view) {};
        return statra::start(nlohmann::json::object(), quiet).ok();
    }();
    if (!started) {
        state.SkipWithError("model did not start");
        return;
    }
    testing::SimSlave slave(testing::SimSlave::Mode::Tcp);
    auto client = connect_tcp_client(parse_ipv4("127.0.0.1").value(), slave.port(), std::chrono::seconds(1));
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    TcpBusContext bus;
    bus.polling_delay = std::chrono::milliseconds(0);
    bus.request_timeout = std::chrono::milliseconds(1000);
    bus.queue = std::make_shared<TxQueue>(512);
    ModbusDefinitionRegisterConf def;
    def.enabled = true;
    def.register_type = RegisterType::HoldingRegister;
    def.data_type = DataType::UInt16;
    def.poll_frequency = 0;
    def.read_once = true;  // due on every pass until it answers
    for (uint16_t i = 0; i < 200; ++i) {
        def.name = fmt::format("r{}", i);
        def.register_address = i;
        bus.registers.push_back(make_register_runtime(def, ModbusDevice{1, "m", 1}));
    }
    int64_t published = 0;
    const tavik::DeviceEnv env = no_pause_env(changing, published);
    for (auto _ : state) {
        for (auto& rt : bus.registers) rt.read_once_done = false;
        if (changing) ++slave.generation;
        if (modbus_tcp_pass(bus, *client.value(), env) != PassEnd::Next) state.SkipWithError("reconnect");
    }
    state.counters["requests"] = benchmark::Counter(static_cast<double>(state.iterations()) * 200,
                                                    benchmark::Counter::kIsRate);
    state.counters["publishes"] =
        benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
}

void BM_TcpPass200Unchanged(benchmark::State& state) { pass(state, false); }
void BM_TcpPass200ChangingIntoModel(benchmark::State& state) { pass(state, true); }
BENCHMARK(BM_TcpPass200Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpPass200ChangingIntoModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
