#pragma once
// Settings of the Modbus TCP-to-RTU gateways under "/modbusTCPGateway": one
// entry per gateway, pairing a TCP listening port with a serial line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/record.hpp"
#include "modbus/enum_records.hpp"
#include "serial/serial_port.hpp"

namespace tavik::modbus {

// The gateway's serial side (its own record, not the master's bus record).
struct GatewayRtuConf {
    uint32_t baud_rate = 0;
    std::string port;
    serial::Parity parity = serial::Parity::None;
    uint8_t stop_bits = 1;
    uint8_t data_bits = 8;
    uint64_t timeout = 1000;     // ms per forwarded request
    uint64_t polling_delay = 5;  // ms of least quiet time between transactions
};

struct GatewayTcpConf {
    std::optional<uint16_t> port;  // absent or 0: the entry is skipped
};

struct ModbusTcpGatewayConfiguration {
    GatewayRtuConf rtu;
    GatewayTcpConf tcp;
};

struct ModbusTcpGatewayConfigurations {
    std::vector<ModbusTcpGatewayConfiguration> conf;
};

constexpr auto json_record(const GatewayRtuConf*) {
    using R = GatewayRtuConf;
    return json::record("ModbusRtu", json::field<&R::baud_rate>("baudRate"), json::field<&R::port>("port"),
                        json::field<&R::parity>("parity", json::kNullDefault),
                        json::field<&R::stop_bits>("stopBits", json::kNullDefault),
                        json::field<&R::data_bits>("dataBits", json::kNullDefault),
                        json::field<&R::timeout>("timeout", json::kNullDefault),
                        json::field<&R::polling_delay>("pollingDelay", json::kNullDefault));
}
constexpr auto json_record(const GatewayTcpConf*) {
    return json::record("ModbusTcp", json::field<&GatewayTcpConf::port>("port"));
}
constexpr auto json_record(const ModbusTcpGatewayConfiguration*) {
    using R = ModbusTcpGatewayConfiguration;
    return json::record("ModbusTcpGatewayConfiguration", json::field<&R::rtu>("rtu"), json::field<&R::tcp>("tcp"));
}
constexpr auto json_record(const ModbusTcpGatewayConfigurations*) {
    return json::record("ModbusTcpGatewayConfigurations", json::field<&ModbusTcpGatewayConfigurations::conf>("conf"));
}

Result<ModbusTcpGatewayConfigurations> gateway_settings_from_json(const nlohmann::json& value);

// The line settings: 5, 6 or 7 data bits, else 8; two stop bits only for 2;
// no flow control.
serial::SerialSettings gateway_serial_settings(const GatewayRtuConf& rtu);

// Quiet time between two transactions from what the opened port reports: the
// larger of t3.5 and pollingDelay. Unreadable values count as 8 data bits,
// 1 stop bit, no parity and 9600 baud; so does a reported rate of 0, which has
// no t3.5 of its own.
std::chrono::microseconds gateway_gap(const serial::SerialReadBack& line, uint64_t polling_delay_ms);

// A duration as the console shows it: "5ms", "3.281ms", "1.75ms", "500µs", "1.5s".
std::string format_duration(std::chrono::microseconds d);

}  // namespace tavik::modbus
