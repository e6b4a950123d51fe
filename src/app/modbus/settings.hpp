#pragma once
// Settings of the Modbus master: register definitions (device models), serial
// buses and TCP connections, read once at start through the record reader,
// with the checks and the timing values derived from them.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"
#include "modbus/enum_records.hpp"
#include "modbus_core/register_value.hpp"
#include "serial/serial_port.hpp"

namespace tavik::modbus {

// One register or block of a device model.
struct ModbusDefinitionRegisterConf {
    bool enabled = false;
    std::string name;
    RegisterType register_type = RegisterType::HoldingRegister;
    uint16_t register_address = 0;
    DataType data_type = DataType::UInt16;
    ByteOrder byte_order = ByteOrder::BigEndian;
    std::optional<double> multiplier;
    std::optional<double> offset;
    std::optional<double> threshold;
    std::optional<uint64_t> poll_frequency;  // milliseconds
    bool read_once = false;
    bool fc16_force = false;
    bool writable = false;
    std::optional<uint16_t> count;  // "hex" blocks only
};

// One named device model.
struct ModbusDefinitions {
    std::string device;  // descriptive only
    std::vector<ModbusDefinitionRegisterConf> registers;
};

// One device on a bus or behind a TCP address.
struct ModbusDevice {
    uint64_t id = 0;    // key under "/modbus/status" and the master's change origin
    std::string type;   // key of "/modbus/definitions"
    uint8_t address = 0;  // unit
};

// One serial bus of the master.
struct ModbusRtu {
    bool enabled = true;
    uint32_t baud_rate = 0;  // refused when 0: the frame gap divides by it
    std::string port;
    serial::Parity parity = serial::Parity::None;
    uint8_t stop_bits = 1;
    uint8_t data_bits = 8;
    uint64_t polling_delay = 5;      // ms
    uint32_t response_timeout = 250;  // ms
    std::vector<ModbusDevice> devices;
    uint32_t tx_fifo_size = 512;
};

// One TCP connection of the master.
struct ModbusTCP {
    bool enabled = true;
    std::string ip_address;
    uint16_t port = 502;
    std::vector<ModbusDevice> devices;
    uint32_t connect_timeout = 5000;  // ms
    uint64_t polling_delay = 5;       // ms
    uint32_t response_timeout = 1000;  // ms
    uint32_t tx_fifo_size = 512;
};

using DefinitionMap = std::map<std::string, ModbusDefinitions>;

inline const char* positive_baud_rate(const uint32_t& v) { return v ? nullptr : "a baud rate greater than 0"; }

constexpr auto json_record(const ModbusDefinitionRegisterConf*) {
    using R = ModbusDefinitionRegisterConf;
    return json::record("ModbusDefinitionRegisterConf",
                        json::field<&R::enabled>("enabled"),
                        json::field<&R::name>("name"),
                        json::field<&R::register_type>("registerType"),
                        json::field<&R::register_address>("registerAddress"),
                        json::field<&R::data_type>("dataType"),
                        json::field<&R::byte_order>("byteOrder", json::kNullDefault),
                        json::field<&R::multiplier>("multiplier"),
                        json::field<&R::offset>("offset"),
                        json::field<&R::threshold>("threshold"),
                        json::field<&R::poll_frequency>("pollFrequency"),
                        json::field<&R::read_once>("readOnce", json::kNullDefault),
                        json::field<&R::fc16_force>("fc16Force", json::kNullDefault),
                        json::field<&R::writable>("writable", json::kNullDefault),
                        json::field<&R::count>("count"));
}

constexpr auto json_record(const ModbusDefinitions*) {
    return json::record("ModbusDefinitions", json::field<&ModbusDefinitions::device>("device"),
                        json::field<&ModbusDefinitions::registers>("registers"));
}

constexpr auto json_record(const ModbusDevice*) {
    return json::record("ModbusDevice", json::field<&ModbusDevice::id>("id"),
                        json::field<&ModbusDevice::type>("type"),
                        json::field<&ModbusDevice::address>("address"));
}

constexpr auto json_record(const ModbusRtu*) {
    using R = ModbusRtu;
    return json::record("ModbusRtu",
                        json::field<&R::enabled>("enabled", json::kNullDefault),
                        json::field<&R::baud_rate, positive_baud_rate>("baudRate"),
                        json::field<&R::port>("port"),
                        json::field<&R::parity>("parity", json::kNullDefault),
                        json::field<&R::stop_bits>("stopBits", json::kNullDefault),
                        json::field<&R::data_bits>("dataBits", json::kNullDefault),
                        json::field<&R::polling_delay>("pollingDelay", json::kNullDefault),
                        json::field<&R::response_timeout>("responseTimeout", json::kNullDefault),
                        json::field<&R::devices>("devices"),
                        json::field<&R::tx_fifo_size>("txFifoSize", json::kNullDefault));
}

constexpr auto json_record(const ModbusTCP*) {
    using R = ModbusTCP;
    return json::record("ModbusTCP",
                        json::field<&R::enabled>("enabled", json::kNullDefault),
                        json::field<&R::ip_address>("ipAddress"),
                        json::field<&R::port>("port", json::kNullDefault),
                        json::field<&R::devices>("devices"),
                        json::field<&R::connect_timeout>("connectTimeout", json::kNullDefault),
                        json::field<&R::polling_delay>("pollingDelay", json::kNullDefault),
                        json::field<&R::response_timeout>("responseTimeout", json::kNullDefault),
                        json::field<&R::tx_fifo_size>("txFifoSize", json::kNullDefault));
}

// Record readers from model values, with the reader's messages.
Result<DefinitionMap> definitions_from_json(const nlohmann::json& value);
Result<std::vector<ModbusRtu>> rtu_list_from_json(const nlohmann::json& value);
Result<std::vector<ModbusTCP>> tcp_list_from_json(const nlohmann::json& value);

// Only "hex": a count of 1..123 for word tables, 1..1968 for bit tables; else
// the text "count={} allowed=1..{}".
Status check_hex_count(const ModbusDefinitionRegisterConf& def);
// "pollFrequency is required unless readOnce is set".
Status check_poll_frequency(std::optional<uint64_t> poll_frequency, bool read_once);

// Whether published values go through multiplier, offset and threshold: a
// non-"hex" type with a multiplier other than 1, an offset or threshold other
// than 0 (a NaN counts as different).
bool is_scaled(const ModbusDefinitionRegisterConf& def);

// The line settings of a bus: character size, stop bits and parity as the
// record spells them, no flow control.
serial::SerialSettings rtu_serial_settings(const ModbusRtu& bus);
// Bits of one character from a settings record's numbers: dataBits 6 or 7
// count as such and anything else (5 too) as 8; stopBits 2 counts 2, anything
// else 1; one more with parity.
uint32_t settings_character_bits(std::optional<uint8_t> data_bits, std::optional<uint8_t> stop_bits,
                                 serial::Parity parity);
// The pause before every request of a bus: the larger of pollingDelay and t3.5.
// Precondition: baud_rate > 0 (the reader refuses 0).
std::chrono::microseconds rtu_request_gap(const ModbusRtu& bus);

}  // namespace tavik::modbus
