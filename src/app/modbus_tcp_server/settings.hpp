#pragma once
// Settings of the Modbus TCP server under "/modbusTCPServer": the register map
// (model path -> register address, table, data type) and the listening port.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/record.hpp"
#include "modbus/enum_records.hpp"
#include "modbus_core/register_value.hpp"

namespace tavik::modbus {

// The server serves only the two word tables.
enum class ServerRegisterType : uint8_t { InputRegister, HoldingRegister };
constexpr auto json_enum(const ServerRegisterType*) { return json::enumeration("inputRegister", "holdingRegister"); }

struct ModbusRegisterConf {
    std::string path;
    uint16_t register_address = 0;
    ServerRegisterType register_type = ServerRegisterType::HoldingRegister;
    DataType data_type = DataType::UInt16;
    bool force_event = false;
};

constexpr auto json_record(const ModbusRegisterConf*) {
    using R = ModbusRegisterConf;
    return json::record("ModbusRegisterConf", json::field<&R::path>("path"),
                        json::field<&R::register_address>("registerAddress"),
                        json::field<&R::register_type>("registerType"), json::field<&R::data_type>("dataType"),
                        json::field<&R::force_event>("forceEvent", json::kNullDefault));
}

Result<std::vector<ModbusRegisterConf>> register_map_from_json(const nlohmann::json& value);

// The listening port: the low 16 bits of an unsigned JSON integer; nothing for
// any other value and for 0 (the server then stays off).
std::optional<uint16_t> server_port_from_json(const nlohmann::json& value);

// Registers a mapping occupies ("hex" counts one).
uint16_t mapping_word_count(const ModbusRegisterConf& conf);

}  // namespace tavik::modbus
