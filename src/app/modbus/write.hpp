#pragma once
// Writing a model change back to its device: the JSON value converted into
// registers or coils by the register's data type, scaling and byte order, then
// one write request. Runs on the bus thread; the conversion is also used by the
// one-shot test request, which passes no log target and so logs nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "modbus/client.hpp"
#include "modbus/runtime.hpp"
#include "modbus/settings.hpp"
#include "modbus/tx_queue.hpp"

namespace tavik::modbus {

// (x − offset) ÷ multiplier rounded half away from zero; 0 when the multiplier is 0.
double raw_from_scaled(const ModbusDefinitionRegisterConf& def, double x);

// Where a refusal is logged: the bus's environment and the register's
// identity. The environment must outlive the target.
struct WriteLogTarget {
    const DeviceEnv* env = nullptr;
    uint64_t device_id = 0;
    std::string name;
    uint8_t unit = 0;
};
WriteLogTarget write_log_target(const RegisterRuntime& rt, const DeviceEnv& env);

// Registers for a holding-register write, or a refusal (already logged when a
// target is given). The error text is the refusal's log message.
Result<std::vector<uint16_t>> json_to_register_value(const ModbusDefinitionRegisterConf& def, bool scaled,
                                                     const nlohmann::json& value, const WriteLogTarget* log);

// Numbers in write details: plain decimal, no exponent, no fraction when whole
// (70000, 253.7, 340282346638528860000000000000000000000).
std::string plain_decimal(double v);

enum class WriteOutcome : uint8_t { Done, Error };

// Finds the register the event's path names, converts its value and writes it
// with the given answer timeout. Done also for refusals (nothing to retry);
// Error when the device refused or the request failed. Refusals and failures
// are logged through the bus's environment.
WriteOutcome modbus_write_event(BusKind kind, ModbusClient& client, std::vector<RegisterRuntime>& registers,
                                const TxEvent& event, std::chrono::milliseconds timeout, const DeviceEnv& env);

}  // namespace tavik::modbus
