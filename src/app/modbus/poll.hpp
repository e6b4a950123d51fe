#pragma once
// The bus threads. Each owns its register list and its connection, makes one
// request at a time, and between reads takes the writes queued for it. It may
// call the model (waiting set), the logger and the console; it never waits for
// another bus. Only the TxQueue is shared, and only for one push or removal.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modbus/client.hpp"
#include "modbus/runtime.hpp"
#include "modbus/tx_queue.hpp"

namespace tavik::modbus {

// Opens a port or connects; the error is the text logged with the failure.
using ClientOpener = std::function<Result<std::unique_ptr<ModbusClient>>()>;

struct RtuBusContext {
    std::string port;
    std::chrono::microseconds request_gap{0};
    std::chrono::milliseconds read_timeout{250};
    std::vector<RegisterRuntime> registers;
    std::shared_ptr<TxQueue> queue;
    ClientOpener open;
    // Tests end the thread body with this; production never stops.
    std::function<bool()> stopped = [] { return false; };
};

struct TcpBusContext {
    std::string target;  // "address:port", for log details
    std::chrono::milliseconds request_timeout{1000};
    std::chrono::milliseconds polling_delay{5};
    std::chrono::milliseconds idle_pause{5};
    std::vector<RegisterRuntime> registers;
    std::shared_ptr<TxQueue> queue;
    ClientOpener connect;
    // Tests end the thread body with this; production never stops.
    std::function<bool()> stopped = [] { return false; };
};

// Writes on serial buses wait this long for their answer, whatever the read timeout.
inline constexpr std::chrono::seconds kRtuWriteTimeout{1};
inline constexpr int kWriteAttempts = 3;

// One pass over a bus's register list with its queued writes; Reconnect when
// the connection must be dropped.
enum class PassEnd : uint8_t { Next, Reconnect };
PassEnd modbus_rtu_pass(RtuBusContext& bus, ModbusClient& client, const DeviceEnv& env);
PassEnd modbus_tcp_pass(TcpBusContext& bus, ModbusClient& client, const DeviceEnv& env);

// Thread bodies; they return only when the bus is stopped (tests).
void modbus_rtu_poll_thread(RtuBusContext& bus, const DeviceEnv& env);
void modbus_tcp_poll_thread(TcpBusContext& bus, const DeviceEnv& env);

}  // namespace tavik::modbus
