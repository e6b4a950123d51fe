#pragma once
// What a bus thread keeps per register and how it turns read results into
// model values: due times, failure counting, thresholds and the publish into
// "/modbus/status/{id}/{name}". Everything here runs on the bus thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <foundation/channel.hpp>
#include <nlohmann/json.hpp>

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
// A log record with the bus's source.
void modbus_log(BusKind kind, std::string message, std::string detail);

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

// The seams of a bus thread: time and the model. Production uses the steady
// clock, real sleeps and the model's waiting set; tests advance a fake clock.
class BusEnv {
public:
    virtual ~BusEnv() = default;
    virtual Instant now() = 0;
    virtual void sleep(std::chrono::microseconds d) = 0;
    // Tests end a thread body with this; production never stops.
    virtual bool stopped() { return false; }
    // Between passes: waits until `queue` holds a change or `deadline` (none:
    // nothing is ever due) has come. The default waits on the queue in real time,
    // an hour at most at once.
    virtual void wait_for_work(TxQueue& queue, std::optional<Instant> deadline);
    // One model write of {"<id>": {"<name>": value}} at "/modbus/status".
    virtual void publish(uint64_t device_id, const std::string& name, nlohmann::json value) = 0;
};

// The production environment.
BusEnv& system_bus_env();

bool register_is_due(Instant now, RegisterRuntime& rt);
// The first instant at which register_is_due would answer true, without
// recording anything; none when the register is never due again (a read-once
// register that has answered, a register without interval, an interval beyond
// a century).
std::optional<Instant> register_due_at(const RegisterRuntime& rt, Instant now);

enum class ReadOutcome : uint8_t { Continue, Reconnect };
ReadOutcome modbus_read_result(const ClientResult& result, RegisterRuntime& rt, Instant now, BusKind kind,
                               BusEnv& env);

void publish_register_value(RegisterRuntime& rt, nlohmann::json value, BusEnv& env);
void modbus_publish_if_changed(RegisterRuntime& rt, const RegisterValue& value, BusEnv& env);
void count_read_failure(RegisterRuntime& rt, BusEnv& env);
void null_bus_values(std::vector<RegisterRuntime>& registers, BusEnv& env);

// "[1, 2]" / "[true, false]": how register and bit lists appear in details.
std::string list_text(const std::vector<uint16_t>& words);
std::string list_text(const std::vector<bool>& bits);

}  // namespace tavik::modbus
