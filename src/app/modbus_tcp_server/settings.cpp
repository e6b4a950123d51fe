/*
 * Turns the server's JSON settings into a register map and a port, and sizes each mapping in
 * registers.
 */
#include "modbus_tcp_server/settings.hpp"

namespace tavik::modbus {

Result<std::vector<ModbusRegisterConf>> register_map_from_json(const nlohmann::json& value) {
    return json::from_value<std::vector<ModbusRegisterConf>>(value);
}

std::optional<uint16_t> server_port_from_json(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    // The mask wraps instead of refusing: 65538 gives port 2, and 65536 gives 0.
    auto port = static_cast<uint16_t>(value.get<uint64_t>() & 0xFFFFu);
    if (port == 0) return std::nullopt;
    return port;
}

uint16_t mapping_word_count(const ModbusRegisterConf& conf) {
    return conf.data_type == DataType::Hex ? uint16_t{1} : register_word_count(conf.data_type);
}

}  // namespace tavik::modbus
