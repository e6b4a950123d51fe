/*
 * Gives the JSON body a typed form: the structs hold the parsed fields, and the json_enum and
 * json_record overloads tell the json layer which text belongs to which member. Parsing settles
 * only the form, such as known names and integer ranges. Which optional members must be present
 * depends on the protocol and the operation, and run_modbus_test_request checks that later.
 */
#pragma once
// The body of the one-shot Modbus test request: one read or one write against
// a device described by its line (RTU) or network (TCP) settings.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "json/record.hpp"
#include "modbus/enum_records.hpp"
#include "modbus_core/register_value.hpp"
#include "serial/serial_port.hpp"

namespace tavik::modbus {

enum class TestProtocol : uint8_t { Rtu, Tcp };
enum class TestOperation : uint8_t { Read, Write };
enum class TestFunctionCode : uint8_t { Fc06, Fc16 };
// Names pair with enumerators by position, so a new enumerator needs its name at the same place in
// the list.
constexpr auto json_enum(const TestProtocol*) { return json::enumeration("rtu", "tcp"); }
constexpr auto json_enum(const TestOperation*) { return json::enumeration("read", "write"); }
constexpr auto json_enum(const TestFunctionCode*) { return json::enumeration("fc06", "fc16"); }

struct ModbusTestRtu {
    std::string port;
    uint32_t baud_rate = 0;
    // Absent means no parity; test_line fills it in.
    std::optional<serial::Parity> parity;
    std::optional<uint8_t> stop_bits;
    std::optional<uint8_t> data_bits;
    uint8_t unit_id = 0;
};

struct ModbusTestTcp {
    std::string host;
    uint16_t port = 0;
    uint8_t unit_id = 0;
};

struct ModbusTestRequest {
    TestProtocol protocol = TestProtocol::Rtu;
    TestOperation operation = TestOperation::Read;
    RegisterType register_type = RegisterType::HoldingRegister;
    uint16_t address = 0;
    DataType data_type = DataType::UInt16;
    ByteOrder byte_order = ByteOrder::BigEndian;
    // Looked at only for holding register writes. Fc16 forces a multiple-register write even for
    // one register; Fc06 can't force a single write when the value takes two or more.
    std::optional<TestFunctionCode> function_code;
    // Kept as raw JSON because the type it must have depends on the table and the data type: a
    // coil takes a boolean only.
    std::optional<json::Value> value;  // null counts as absent
    std::optional<uint32_t> response_timeout;  // ms
    std::optional<ModbusTestRtu> rtu;
    std::optional<ModbusTestTcp> tcp;
};

constexpr auto json_record(const ModbusTestRtu*) {
    using R = ModbusTestRtu;
    return json::record("ModbusTestRtu", json::field<&R::port>("port"), json::field<&R::baud_rate>("baudRate"),
                        json::field<&R::parity>("parity"), json::field<&R::stop_bits>("stopBits"),
                        json::field<&R::data_bits>("dataBits"), json::field<&R::unit_id>("unitId"));
}
constexpr auto json_record(const ModbusTestTcp*) {
    using R = ModbusTestTcp;
    return json::record("ModbusTestTcp", json::field<&R::host>("host"), json::field<&R::port>("port"),
                        json::field<&R::unit_id>("unitId"));
}
constexpr auto json_record(const ModbusTestRequest*) {
    using R = ModbusTestRequest;
    // byteOrder may be missing, and the struct's BigEndian then stands.
    return json::record("ModbusTestRequest", json::field<&R::protocol>("protocol"),
                        json::field<&R::operation>("operation"), json::field<&R::register_type>("registerType"),
                        json::field<&R::address>("address"), json::field<&R::data_type>("dataType"),
                        json::field<&R::byte_order>("byteOrder", json::kNullDefault),
                        json::field<&R::function_code>("functionCode"), json::field<&R::value>("value"),
                        json::field<&R::response_timeout>("responseTimeout"), json::field<&R::rtu>("rtu"),
                        json::field<&R::tcp>("tcp"));
}

}  // namespace tavik::modbus
