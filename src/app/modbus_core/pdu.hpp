#pragma once
// Modbus PDUs (function code and data), independent of RTU or TCP framing:
// request builders and encoders for the master side, request parsing for the
// server and gateway side, response encoding, and the check of every response
// against the request it answers. No I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "modbus_core/frame_error.hpp"
#include "modbus_core/register_value.hpp"

namespace tavik::modbus {

// Size limits of the Modbus application protocol.
inline constexpr std::size_t max_pdu_size = 253;
inline constexpr std::size_t max_rtu_frame_size = 256;  // unit + PDU + CRC
inline constexpr std::size_t max_tcp_frame_size = 260;  // MBAP header + PDU
inline constexpr uint16_t max_read_registers = 125;
inline constexpr uint16_t max_write_registers = 123;
inline constexpr uint16_t max_read_bits = 2000;
inline constexpr uint16_t max_write_coils = 1968;

enum class FunctionCode : uint8_t {
    ReadCoils = 0x01,
    ReadDiscreteInputs = 0x02,
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleCoil = 0x05,
    WriteSingleRegister = 0x06,
    WriteMultipleCoils = 0x0F,
    WriteMultipleRegisters = 0x10,
};

// One of the eight function codes above.
bool is_supported_function(uint8_t code);
// The name log details use: "fc01" .. "fc06", "fc15", "fc16"; "fc{decimal}" for others.
std::string function_name(uint8_t code);
inline std::string function_name(FunctionCode code) { return function_name(static_cast<uint8_t>(code)); }
// Read function of a table: coil 0x01, discrete input 0x02, holding 0x03, input 0x04.
FunctionCode read_function(RegisterType type);

enum class ExceptionCode : uint8_t {
    IllegalFunction = 0x01,
    IllegalDataAddress = 0x02,
    IllegalDataValue = 0x03,
    ServerDeviceFailure = 0x04,
    Acknowledge = 0x05,
    ServerDeviceBusy = 0x06,
    MemoryParityError = 0x08,
    GatewayPathUnavailable = 0x0A,
    GatewayTargetDevice = 0x0B,
};

// Identifier-style name: "IllegalFunction" .. "GatewayTargetDevice"; other codes "Unknown(0x07)".
std::string exception_name(uint8_t code);
// Spelled-out name: "Illegal function" .. "Gateway target device failed to respond";
// other codes "Unknown exception code 0x07".
std::string exception_description(uint8_t code);

// One request. Reads use address and quantity; single writes carry one value
// (registers[0] or coils[0]) and quantity 1; multiple writes carry quantity values.
struct Request {
    FunctionCode function = FunctionCode::ReadHoldingRegisters;
    uint16_t address = 0;
    uint16_t quantity = 0;
    std::vector<uint16_t> registers;  // 0x06, 0x10
    std::vector<bool> coils;          // 0x05, 0x0F

    friend bool operator==(const Request&, const Request&) = default;
};

// Master-side builders; they refuse quantities outside the protocol's limits
// (reads of registers 1..125, of bits 1..2000; writes of 1..123 registers,
// 1..1968 coils). Addresses wrap at 65536 as the device sees fit.
Result<Request, FrameError> make_read_request(FunctionCode function, uint16_t address, uint16_t quantity);
Request make_write_single_coil(uint16_t address, bool on);
Request make_write_single_register(uint16_t address, uint16_t value);
Result<Request, FrameError> make_write_multiple_coils(uint16_t address, std::vector<bool> coils);
Result<Request, FrameError> make_write_multiple_registers(uint16_t address, std::vector<uint16_t> registers);

std::vector<uint8_t> encode_request_pdu(const Request& request);

// Server-side reading of a request PDU.
struct RequestParse {
    enum class Status : uint8_t {
        Ok,           // request holds the request
        Exception,    // well framed but refused: answer exception_code (0x03, a value outside the limits)
        Unsupported,  // a function other than the eight: answer 0x01 after logging describe_request_pdu
        Malformed,    // cannot be decoded (length does not fit the function): text says why
    };
    Status status = Status::Malformed;
    uint8_t function = 0;  // the PDU's function byte (0 when empty)
    Request request;
    uint8_t exception_code = 0;
    std::string text;
};
// Quantities of 0 are accepted for reads and multiple writes (a read of 0 answers
// an empty list); quantities above the limits and byte counts that disagree with
// the quantity answer IllegalDataValue, as does a single-coil value other than
// 0xFF00 / 0x0000.
RequestParse parse_request_pdu(std::span<const uint8_t> pdu);

// A debug rendering of a request for log details: "ReadHoldingRegisters(100, 2)",
// "WriteSingleCoil(5, true)", "WriteMultipleRegisters(100, [1, 2, 3])",
// "WriteMultipleCoils(0, [true, false])".
std::string describe_request(const Request& request);
// Also renders what parse_request_pdu does not serve: "MaskWriteRegister(4, 0x00F2, 0x0025)",
// "ReadWriteMultipleRegisters(..)", "ReportServerId", "Custom(0x2B, [0E 01 00])".
std::string describe_request_pdu(std::span<const uint8_t> pdu);

// One response.
struct Response {
    enum class Kind : uint8_t { Bits, Registers, WriteAck, Exception };
    Kind kind = Kind::Exception;
    uint8_t function = 0;             // the request's function code (without the exception bit)
    std::vector<bool> bits;           // Bits: the values returned, at most the quantity asked
    std::vector<uint16_t> registers;  // Registers: the values returned
    uint16_t address = 0;             // WriteAck: echoed address
    uint16_t value = 0;               // WriteAck: 0x05 0xFF00/0x0000, 0x06 the value, 0x0F/0x10 the quantity
    uint8_t exception_code = 0;       // Exception

    friend bool operator==(const Response&, const Response&) = default;
};

Response make_bits_response(FunctionCode function, std::vector<bool> bits);
Response make_registers_response(FunctionCode function, std::vector<uint16_t> registers);
// The echo a write request is answered with.
Response make_write_ack(const Request& request);
Response make_exception_response(uint8_t function, uint8_t code);
inline Response make_exception_response(uint8_t function, ExceptionCode code) {
    return make_exception_response(function, static_cast<uint8_t>(code));
}

// Precondition: at most 250 bytes of data (125 registers, 2000 bits); more is a panic.
std::vector<uint8_t> encode_response_pdu(const Response& response);

// The one check of an answer against its request, for masters and gateways
// alike, and its decoding: the function must be the request's (or its
// exception form, exactly 2 bytes); the byte count must agree with the PDU
// length and carry exactly the values asked (2 bytes a register, 8 bits a
// byte); write answers must echo the address and the value or quantity. The
// unit is the frame's, checked by the transaction (transaction.hpp).
// A well-formed read answer with another number of values than asked is
// refused with WrongCount; `as_came`, when given, then receives that answer
// decoded as it came (every bit of its bytes), so that a caller can report
// what the device sent.
Result<Response, FrameError> parse_response_pdu(const Request& request, std::span<const uint8_t> pdu,
                                                Response* as_came = nullptr);

// The PDU length of a normal answer to the request (exception answers are 2).
std::size_t expected_response_pdu_size(const Request& request);

}  // namespace tavik::modbus
