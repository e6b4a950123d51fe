#pragma once
// What a bus thread keeps per register and how it turns read results into
// model values: due times, failure counting, thresholds and the publish into
// "/modbus/status/{id}/{name}". Everything here runs on the bus thread; time
// and the model come from its device environment.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <foundation/channel.hpp>
#include <nlohmann/json.hpp>

#include "common/device_env.hpp"
#include "loggers/logger.hpp"
#include "modbus/client.hpp"
#include "modbus/settings.hpp"
#include "modbus_core/register_value.hpp"

namespace tavik::modbus {

using Instant = std::chrono::steady_clock::time_point;

struct TxEvent;
// The write path's queue of a bus (modbus/tx_queue.hpp).
using TxQueue = BoundedQueue<TxEvent>;

enum class BusKind : uint8_t { Rtu, Tcp };
// "modbus-rtu" / "modbus-tcp": console tag and thread name.
std::string_view bus_tag(BusKind kind);
LogSource log_source(BusKind kind);

struct RegisterRuntime {
    ModbusDefinitionRegisterConf definition;
    std::chrono::milliseconds poll_interval{0};
    std::optional<Instant> last_poll;
    std::optional<RegisterValue> last_value;
    uint64_t device_id = 0;
    std::string name;
    bool read_once_done = false;
    bool scaled = false;
    uint8_t unit = 0;
    // Failed reads in a row; starts at the clearing level so a register that
    // never answered is cleared at its first failure.
    uint8_t failures = 3;
};

RegisterRuntime make_register_runtime(const ModbusDefinitionRegisterConf& def, const ModbusDevice& device);

// A bus thread's surroundings in the running program: the steady clock, real
// pauses, records of the bus kind's source (the bus's every log record goes
// through its environment), and the model, where each value is written as its
// own device's change.
DeviceEnv modbus_device_env(BusKind kind);

// A pause of `d` on the environment's clock.
void bus_sleep(const DeviceEnv& env, std::chrono::microseconds d);

bool register_is_due(Instant now, RegisterRuntime& rt);
// The first instant at which register_is_due would answer true, without
// recording anything; none when the register is never due again (a read-once
// register that has answered, a register without interval, an interval beyond
// a century).
std::optional<Instant> register_due_at(const RegisterRuntime& rt, Instant now);

enum class ReadOutcome : uint8_t { Continue, Reconnect };
ReadOutcome modbus_read_result(const ClientResult& result, RegisterRuntime& rt, Instant now, const DeviceEnv& env);

void publish_register_value(RegisterRuntime& rt, nlohmann::json value, const DeviceEnv& env);
void modbus_publish_if_changed(RegisterRuntime& rt, const RegisterValue& value, const DeviceEnv& env);
void count_read_failure(RegisterRuntime& rt, const DeviceEnv& env);
void null_bus_values(std::vector<RegisterRuntime>& registers, const DeviceEnv& env);

// "[1, 2]" / "[true, false]": how register and bit lists appear in details.
std::string list_text(const std::vector<uint16_t>& words);
std::string list_text(const std::vector<bool>& bits);

}  // namespace tavik::modbus
