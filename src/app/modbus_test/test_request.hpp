#pragma once
// The one-shot Modbus test: check the request, connect (RTU or TCP), one
// transaction, close. Nothing survives it: no port is claimed, the model, the
// audit log and the error buffer are not touched. Blocking: runs on the
// blocking pool, never on an asynchronous worker.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "modbus/client.hpp"
#include "modbus_test/request.hpp"

namespace tavik::modbus {

// The answer value, or an error code: "invalid_data_type", "invalid_register_type",
// "invalid_value", "invalid_rtu", "invalid_tcp", "invalid_host", "rtu_busy",
// "connect_failed: {}", "modbus_error: {}".
using TestOutcome = Result<nlohmann::json, std::string>;

// The time limit: 3000 ms when absent, clamped to 50 .. 60000.
std::chrono::milliseconds test_time_limit(std::optional<uint32_t> response_timeout);

// Registers a read takes per data type ("hex" counts one).
uint16_t test_register_count(DataType type);

TestOutcome run_modbus_test_request(const ModbusTestRequest& request);

// The transaction on an open connection.
TestOutcome run_modbus_test(ModbusClient& client, std::chrono::milliseconds limit, uint8_t unit,
                            const ModbusTestRequest& request);

// The answer value of a decoded value: the published JSON form ("hex" as its
// hexadecimal text; a non-finite float as null).
nlohmann::json modbus_test_value_to_json(const RegisterValue& value);

// 400 for codes beginning with "invalid_" and for "rtu_busy", else 500.
int test_error_status(const std::string& code);

}  // namespace tavik::modbus
