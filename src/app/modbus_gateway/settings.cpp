#include "modbus_gateway/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "modbus_core/rtu.hpp"

namespace tavik::modbus {

Result<ModbusTcpGatewayConfigurations> gateway_settings_from_json(const nlohmann::json& value) {
    return json::from_value<ModbusTcpGatewayConfigurations>(value);
}

serial::SerialSettings gateway_serial_settings(const GatewayRtuConf& rtu) {
    return serial::settings_from_record(rtu.baud_rate, rtu.data_bits, rtu.stop_bits, rtu.parity);
}

std::chrono::microseconds gateway_gap(const serial::SerialReadBack& line, uint64_t polling_delay_ms) {
    uint32_t baud = line.baud_rate.value_or(9600);
    if (baud == 0) baud = 9600;
    const uint32_t bits = character_bits(line.data_bits.value_or(8), line.stop_bits.value_or(1),
                                         line.parity.value_or(serial::Parity::None) != serial::Parity::None);
    return rtu_request_pause(baud, bits, polling_delay_ms);
}

namespace {
// Digits after the point without trailing zeros ("" when none).
std::string fraction(uint64_t value, int digits) {
    std::string s = fmt::format("{:0{}}", value, digits);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
}
}  // namespace

std::string format_duration(std::chrono::microseconds d) {
    auto us = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
    if (us >= 1000000) return fmt::format("{}{}s", us / 1000000, fraction(us % 1000000, 6));
    if (us >= 1000) return fmt::format("{}{}ms", us / 1000, fraction(us % 1000, 3));
    if (us > 0) return fmt::format("{}µs", us);
    return "0ns";
}

}  // namespace tavik::modbus
