#include "modbus/poll.hpp"

#include <exception>
#include <new>
#include <string>

#include <fmt/format.h>

#include "modbus/write.hpp"
#include "modbus_core/pdu.hpp"

namespace tavik::modbus {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

ClientResult read_register(ModbusClient& client, const RegisterRuntime& rt, milliseconds timeout) {
    const auto& def = rt.definition;
    auto request = make_read_request(read_function(def.register_type), def.register_address,
                                     register_word_count(def.data_type, def.count));
    if (!request) {
        ClientError e;
        e.kind = ClientError::Kind::Protocol;
        e.text = request.error().text;
        return Err{std::move(e)};
    }
    return client.call(rt.unit, request.value(), timeout);
}

// Returns once a change is queued or a register is due: a bus with nothing to
// do sleeps instead of passing over its list every few milliseconds. Nothing
// due waits on the queue alone, an hour at most at once.
void wait_for_work(const std::vector<RegisterRuntime>& registers, TxQueue& queue, const DeviceEnv& env) {
    const Instant now = env.now();
    std::optional<Instant> next;
    for (const auto& rt : registers) {
        const std::optional<Instant> due = register_due_at(rt, now);
        if (due && (!next || *due < *next)) next = due;
    }
    if (next && *next <= now) return;
    if (queue.size() > 0) return;
    const Instant limit = now + std::chrono::hours(1);
    env.sleep_until(next && *next < limit ? *next : limit,
                    [&queue](Instant until) { (void)queue.wait_until(until); });
}

}  // namespace

// One RTU pass over the register list.
PassEnd modbus_rtu_pass(RtuBusContext& bus, ModbusClient& client, const DeviceEnv& env) {
    bus_sleep(env, milliseconds(5));
    const Instant now = env.now();
    for (auto& rt : bus.registers) {
        if (auto event = take_tx_event(*bus.queue)) {
            bool written = false;
            for (int attempt = 0; attempt < kWriteAttempts && !written; ++attempt) {
                bus_sleep(env, bus.request_gap);
                written = modbus_write_event(BusKind::Rtu, client, bus.registers, *event, kRtuWriteTimeout, env) ==
                          WriteOutcome::Done;
            }
            if (!written) return PassEnd::Reconnect;
        }
        if (register_is_due(now, rt)) {
            bus_sleep(env, bus.request_gap);
            const ClientResult r = read_register(client, rt, bus.read_timeout);
            if (modbus_read_result(r, rt, now, env) == ReadOutcome::Reconnect) return PassEnd::Reconnect;
        }
        if (bus.stopped()) return PassEnd::Next;
    }
    return PassEnd::Next;
}

PassEnd modbus_tcp_pass(TcpBusContext& bus, ModbusClient& client, const DeviceEnv& env) {
    const Instant now = env.now();
    bool activity = false;
    for (auto& rt : bus.registers) {
        if (auto event = take_tx_event(*bus.queue)) {
            activity = true;
            // After the last failed attempt the change is dropped; the connection stays.
            for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
                bus_sleep(env, bus.polling_delay);
                if (modbus_write_event(BusKind::Tcp, client, bus.registers, *event, bus.request_timeout, env) ==
                    WriteOutcome::Done)
                    break;
            }
        }
        if (register_is_due(now, rt)) {
            activity = true;
            bus_sleep(env, bus.polling_delay);
            const ClientResult r = read_register(client, rt, bus.request_timeout);
            if (modbus_read_result(r, rt, now, env) == ReadOutcome::Reconnect) return PassEnd::Reconnect;
        }
        if (bus.stopped()) return PassEnd::Next;
    }
    if (!activity) bus_sleep(env, bus.idle_pause);
    return PassEnd::Next;
}

namespace {

// A failure where none is foreseen (an allocation that fails while a value is
// read, converted or published) costs the connection in hand, as a transport
// error does; the bus's values are cleared so that none stays looking fresh,
// and the thread goes on. Runs inside the catch block.
void recover_from_failure(std::vector<RegisterRuntime>& registers, const DeviceEnv& env, const std::string& bus) {
    std::string why = "out of memory";
    try {
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
    }
    env.log("Modbus poll failed", fmt::format("bus={} err={}", bus, why));
    null_bus_values(registers, env);
}

// One open port, polled until a pass asks for a reopen.
void rtu_session(RtuBusContext& bus, const DeviceEnv& env) {
    auto opened = bus.open();
    if (!opened) {
        env.log("Failed to open Modbus RTU port", fmt::format("port={} err={}", bus.port, opened.error()));
        null_bus_values(bus.registers, env);
        bus_sleep(env, seconds(5));
        return;
    }
    std::unique_ptr<ModbusClient> client = std::move(opened.value());
    while (!bus.stopped() && modbus_rtu_pass(bus, *client, env) == PassEnd::Next) {
        if (!bus.stopped()) wait_for_work(bus.registers, *bus.queue, env);
    }
    // Leaving closes the port; it is opened again at once.
}

// One connection, polled until a pass asks for a reconnect.
void tcp_session(TcpBusContext& bus, const DeviceEnv& env) {
    bus_sleep(env, seconds(3));
    null_bus_values(bus.registers, env);
    auto connected = bus.connect();
    if (!connected) {
        env.log("Failed to connect to Modbus TCP device",
                fmt::format("target={} err={}", bus.target, connected.error()));
        bus_sleep(env, seconds(1));
        return;
    }
    std::unique_ptr<ModbusClient> client = std::move(connected.value());
    while (!bus.stopped()) {
        if (modbus_tcp_pass(bus, *client, env) == PassEnd::Reconnect) {
            bus_sleep(env, seconds(2));
            return;
        }
        if (!bus.stopped()) wait_for_work(bus.registers, *bus.queue, env);
    }
}

}  // namespace

void modbus_rtu_poll_thread(RtuBusContext& bus, const DeviceEnv& env) {
    while (!bus.stopped()) {
        try {
            rtu_session(bus, env);
        } catch (...) {
            recover_from_failure(bus.registers, env, bus.port);
            bus_sleep(env, seconds(1));
        }
    }
}

void modbus_tcp_poll_thread(TcpBusContext& bus, const DeviceEnv& env) {
    while (!bus.stopped()) {
        try {
            tcp_session(bus, env);
        } catch (...) {
            recover_from_failure(bus.registers, env, bus.target);
            bus_sleep(env, seconds(2));
        }
    }
}

}  // namespace tavik::modbus
