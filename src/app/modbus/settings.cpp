#include "modbus/settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "modbus_core/rtu.hpp"

namespace tavik::modbus {

Result<DefinitionMap> definitions_from_json(const nlohmann::json& value) {
    return json::from_value<DefinitionMap>(value);
}

Result<std::vector<ModbusRtu>> rtu_list_from_json(const nlohmann::json& value) {
    return json::from_value<std::vector<ModbusRtu>>(value);
}

Result<std::vector<ModbusTCP>> tcp_list_from_json(const nlohmann::json& value) {
    return json::from_value<std::vector<ModbusTCP>>(value);
}

Status check_hex_count(const ModbusDefinitionRegisterConf& def) {
    if (def.data_type != DataType::Hex) return {};
    const uint32_t limit = is_bit_table(def.register_type) ? 1968 : 123;
    const uint32_t count = def.count.value_or(0);
    if (count >= 1 && count <= limit) return {};
    return err(fmt::format("count={} allowed=1..{}", count, limit));
}

Status check_poll_frequency(std::optional<uint64_t> poll_frequency, bool read_once) {
    if (!poll_frequency && !read_once) return err("pollFrequency is required unless readOnce is set");
    return {};
}

bool is_scaled(const ModbusDefinitionRegisterConf& def) {
    if (def.data_type == DataType::Hex) return false;
    // Written as negations so that a NaN counts as "not equal".
    const bool multiplier = def.multiplier && !(*def.multiplier == 1.0);
    const bool offset = def.offset && !(*def.offset == 0.0);
    const bool threshold = def.threshold && !(*def.threshold == 0.0);
    return multiplier || offset || threshold;
}

serial::SerialSettings rtu_serial_settings(const ModbusRtu& bus) {
    return serial::settings_from_record(bus.baud_rate, bus.data_bits, bus.stop_bits, bus.parity);
}

uint32_t settings_character_bits(std::optional<uint8_t> data_bits, std::optional<uint8_t> stop_bits,
                                 serial::Parity parity) {
    const uint8_t data = (data_bits == 6 || data_bits == 7) ? *data_bits : 8;
    return character_bits(data, serial::stop_bits_from_setting(stop_bits), parity != serial::Parity::None);
}

std::chrono::microseconds rtu_request_gap(const ModbusRtu& bus) {
    return rtu_request_pause(bus.baud_rate, settings_character_bits(bus.data_bits, bus.stop_bits, bus.parity),
                             bus.polling_delay);
}

}  // namespace tavik::modbus
