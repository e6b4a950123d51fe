#pragma once
// How the record reader spells the Modbus enumerations. Every Modbus settings
// record (master buses, gateways, the test request) reads them through these,
// so one spelling list serves all of them.
#include "json/record.hpp"
#include "modbus_core/register_value.hpp"
#include "serial/serial_port.hpp"

namespace tavik::modbus {
constexpr auto json_enum(const RegisterType*) {
    return json::enumeration("discreteInput", "coil", "inputRegister", "holdingRegister");
}
constexpr auto json_enum(const ByteOrder*) {
    return json::enumeration("bigEndian", "littleEndian", "wordSwap", "wordByteSwap");
}
constexpr auto json_enum(const DataType*) {
    return json::enumeration("bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
                             "float", "hex");
}
}  // namespace tavik::modbus

namespace tavik::serial {
constexpr auto json_enum(const Parity*) { return json::enumeration("none", "even", "odd"); }
}  // namespace tavik::serial
