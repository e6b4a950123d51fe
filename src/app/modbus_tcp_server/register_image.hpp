#pragma once
// The server's image of every mapped register. Filled from model change
// events (dispatcher thread), read by client requests and changed by client
// writes (server thread); one lock guards it all and is held only for the
// table work of one request or one change, never across a model write or
// network I/O.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modbus_tcp_server/settings.hpp"

namespace tavik::modbus {

struct RegisterCell {
    std::string path;               // the model path that owns the register
    std::optional<uint16_t> value;  // absent until a change event or a client write
};

using RegisterTable = std::map<uint16_t, RegisterCell>;

struct ModbusServerState {
    std::mutex mutex;
    RegisterTable input;
    RegisterTable holding;
    std::map<std::string, ModbusRegisterConf> mappings;
};

// A log record with the Modbus TCP server's source.
void modbus_server_log(std::string message, std::string detail);

// Entries in list order; later entries take over cells and paths of earlier ones.
// Addresses wrap at 65536.
void build_server_state(ModbusServerState& state, const std::vector<ModbusRegisterConf>& confs);

// Under the lock. Exception 0x02 for a register without a cell, 0x06 for one
// whose value is not known yet (the first failing register decides, logged).
// A quantity of 0 gives an empty list.
struct RegisterReadOutcome {
    std::vector<uint16_t> values;
    uint8_t exception_code = 0;
};
RegisterReadOutcome tcp_server_read_registers(const RegisterTable& table, uint16_t address, uint16_t quantity);

struct PendingWrite {
    std::string path;
    nlohmann::json value;
    bool force = false;
};
struct RegisterWriteOutcome {
    std::vector<PendingWrite> writes;
    uint8_t exception_code = 0;
};
// Under the lock. The whole range is checked before anything changes: a
// register without a holding cell, or one that belongs to a "hex" mapping
// (which cannot be turned back into a model value), refuses the write with
// 0x02 and leaves the image alone. Otherwise the values are stored and every
// path whose registers are all known gets a pending model write.
RegisterWriteOutcome tcp_server_write_registers(ModbusServerState& state, uint16_t address,
                                        const std::vector<uint16_t>& values);

// A model change of a mapped path: the new value is converted by the mapping's
// data type and stored big-endian into the mapping's table; a refused value
// leaves the registers as they are (logged).
void tcp_server_model_event(const std::string& path, const nlohmann::json& new_value, ModbusServerState& state);

}  // namespace tavik::modbus
