#pragma once
// Bringing the Modbus master up: settings from the model, register records,
// write subscriptions, port claims and one thread per bus or connection.
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "common/result.hpp"
#include "modbus/poll.hpp"
#include "modbus/settings.hpp"

namespace tavik::modbus {

// Called once by the application constructor. Fails only when the definitions
// cannot be read; every other problem is logged and its entry skipped.
Status modbus_start();

// What tests replace: the buses' environment, how ports and connections are
// made, when the threads end, and whether they are kept for joining instead of
// detached.
struct StartSeams {
    std::optional<DeviceEnv> env;                                         // nothing: modbus_device_env
    std::function<bool()> stopped;                                        // empty: never
    std::function<ClientOpener(const ModbusRtu&)> rtu_opener;            // empty: the serial port
    std::function<ClientOpener(in_addr, const ModbusTCP&)> tcp_connector;  // empty: a TCP connection
    std::vector<std::thread>* threads = nullptr;                          // nullptr: detached
};
Status modbus_start(const StartSeams& seams);

// A device's registers as runtime records, with the skip messages logged
// through the bus's environment; writable coils and holding registers are
// subscribed to `queue` with the bus kind's callback.
std::vector<RegisterRuntime> expand_devices(const std::vector<ModbusDevice>& devices, const DefinitionMap& definitions,
                                            BusKind kind, const std::shared_ptr<TxQueue>& queue,
                                            const DeviceEnv& env);

}  // namespace tavik::modbus
