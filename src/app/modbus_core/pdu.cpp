#include "modbus_core/pdu.hpp"

#include <fmt/format.h>

#include "common/panic.hpp"
#include "foundation/hex.hpp"

namespace tavik::modbus {

namespace {

uint16_t be16(std::span<const uint8_t> b, std::size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}
uint8_t fc_byte(FunctionCode f) { return static_cast<uint8_t>(f); }

bool reads_bits(FunctionCode f) { return f == FunctionCode::ReadCoils || f == FunctionCode::ReadDiscreteInputs; }
bool reads_registers(FunctionCode f) {
    return f == FunctionCode::ReadHoldingRegisters || f == FunctionCode::ReadInputRegisters;
}
bool is_read(FunctionCode f) { return reads_bits(f) || reads_registers(f); }

uint16_t read_limit(FunctionCode f) { return reads_bits(f) ? max_read_bits : max_read_registers; }

std::size_t packed_size(std::size_t bits) { return (bits + 7) / 8; }

void pack_bits(std::vector<uint8_t>& out, const std::vector<bool>& bits) {
    std::size_t start = out.size();
    out.resize(start + packed_size(bits.size()), 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[start + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

std::vector<bool> unpack_bits(std::span<const uint8_t> bytes, std::size_t count) {
    std::vector<bool> bits(count);
    for (std::size_t i = 0; i < count; ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    return bits;
}

FrameError error(FrameErrorKind kind, std::string text) { return FrameError{kind, std::move(text)}; }

RequestParse malformed(uint8_t function, std::string text) {
    RequestParse p;
    p.status = RequestParse::Status::Malformed;
    p.function = function;
    p.text = std::move(text);
    return p;
}
RequestParse refused(uint8_t function, std::string text) {
    RequestParse p;
    p.status = RequestParse::Status::Exception;
    p.function = function;
    p.exception_code = static_cast<uint8_t>(ExceptionCode::IllegalDataValue);
    p.text = std::move(text);
    return p;
}


}  // namespace

bool is_supported_function(uint8_t code) {
    return (code >= 0x01 && code <= 0x06) || code == 0x0F || code == 0x10;
}

std::string function_name(uint8_t code) { return fmt::format("fc{:02}", code); }

FunctionCode read_function(RegisterType type) {
    switch (type) {
        case RegisterType::Coil: return FunctionCode::ReadCoils;
        case RegisterType::DiscreteInput: return FunctionCode::ReadDiscreteInputs;
        case RegisterType::HoldingRegister: return FunctionCode::ReadHoldingRegisters;
        case RegisterType::InputRegister: return FunctionCode::ReadInputRegisters;
    }
    return FunctionCode::ReadHoldingRegisters;
}

std::string exception_name(uint8_t code) {
    switch (code) {
        case 0x01: return "IllegalFunction";
        case 0x02: return "IllegalDataAddress";
        case 0x03: return "IllegalDataValue";
        case 0x04: return "ServerDeviceFailure";
        case 0x05: return "Acknowledge";
        case 0x06: return "ServerDeviceBusy";
        case 0x08: return "MemoryParityError";
        case 0x0A: return "GatewayPathUnavailable";
        case 0x0B: return "GatewayTargetDevice";
        default: return fmt::format("Unknown(0x{:02X})", code);
    }
}

std::string exception_description(uint8_t code) {
    switch (code) {
        case 0x01: return "Illegal function";
        case 0x02: return "Illegal data address";
        case 0x03: return "Illegal data value";
        case 0x04: return "Server device failure";
        case 0x05: return "Acknowledge";
        case 0x06: return "Server device busy";
        case 0x08: return "Memory parity error";
        case 0x0A: return "Gateway path unavailable";
        case 0x0B: return "Gateway target device failed to respond";
        default: return fmt::format("Unknown exception code 0x{:02X}", code);
    }
}

Result<Request, FrameError> make_read_request(FunctionCode function, uint16_t address, uint16_t quantity) {
    if (!is_read(function))
        return Err{error(FrameErrorKind::WrongFunction, function_name(function) + " is not a read")};
    const uint16_t limit = read_limit(function);
    if (quantity < 1 || quantity > limit) {
        return Err{error(FrameErrorKind::Overlong,
                         fmt::format("{} quantity {} outside 1..{}", function_name(function), quantity, limit))};
    }
    return Request{function, address, quantity, {}, {}};
}

Request make_write_single_coil(uint16_t address, bool on) {
    return Request{FunctionCode::WriteSingleCoil, address, 1, {}, {on}};
}

Request make_write_single_register(uint16_t address, uint16_t value) {
    return Request{FunctionCode::WriteSingleRegister, address, 1, {value}, {}};
}

Result<Request, FrameError> make_write_multiple_coils(uint16_t address, std::vector<bool> coils) {
    if (coils.empty() || coils.size() > max_write_coils) {
        return Err{error(FrameErrorKind::Overlong,
                         fmt::format("fc15 quantity {} outside 1..{}", coils.size(), max_write_coils))};
    }
    auto n = static_cast<uint16_t>(coils.size());
    return Request{FunctionCode::WriteMultipleCoils, address, n, {}, std::move(coils)};
}

Result<Request, FrameError> make_write_multiple_registers(uint16_t address, std::vector<uint16_t> registers) {
    if (registers.empty() || registers.size() > max_write_registers) {
        return Err{error(FrameErrorKind::Overlong,
                         fmt::format("fc16 quantity {} outside 1..{}", registers.size(), max_write_registers))};
    }
    auto n = static_cast<uint16_t>(registers.size());
    return Request{FunctionCode::WriteMultipleRegisters, address, n, std::move(registers), {}};
}

std::vector<uint8_t> encode_request_pdu(const Request& r) {
    std::vector<uint8_t> out;
    out.reserve(6 + r.registers.size() * 2 + packed_size(r.coils.size()));
    out.push_back(fc_byte(r.function));
    put16(out, r.address);
    switch (r.function) {
        case FunctionCode::WriteSingleCoil:
            put16(out, !r.coils.empty() && r.coils[0] ? 0xFF00 : 0x0000);
            break;
        case FunctionCode::WriteSingleRegister:
            put16(out, r.registers.empty() ? 0 : r.registers[0]);
            break;
        case FunctionCode::WriteMultipleCoils:
            put16(out, static_cast<uint16_t>(r.coils.size()));
            out.push_back(static_cast<uint8_t>(packed_size(r.coils.size())));
            pack_bits(out, r.coils);
            break;
        case FunctionCode::WriteMultipleRegisters:
            put16(out, static_cast<uint16_t>(r.registers.size()));
            out.push_back(static_cast<uint8_t>(r.registers.size() * 2));
            for (uint16_t v : r.registers) put16(out, v);
            break;
        default:
            put16(out, r.quantity);
            break;
    }
    return out;
}

RequestParse parse_request_pdu(std::span<const uint8_t> pdu) {
    if (pdu.empty()) return malformed(0, "empty request");
    const uint8_t fc = pdu[0];
    if (!is_supported_function(fc)) {
        RequestParse p;
        p.status = RequestParse::Status::Unsupported;
        p.function = fc;
        p.text = "unsupported function 0x" + fmt::format("{:02X}", fc);
        return p;
    }
    const auto function = static_cast<FunctionCode>(fc);
    const std::string name = function_name(fc);
    RequestParse p;
    p.status = RequestParse::Status::Ok;
    p.function = fc;
    p.request.function = function;

    if (fc <= 0x06) {
        if (pdu.size() != 5) return malformed(fc, fmt::format("{} request of {} bytes, expected 5", name, pdu.size()));
        p.request.address = be16(pdu, 1);
        const uint16_t field = be16(pdu, 3);
        if (is_read(function)) {
            if (field > read_limit(function))
                return refused(fc, fmt::format("{} quantity {} above {}", name, field, read_limit(function)));
            p.request.quantity = field;
        } else if (function == FunctionCode::WriteSingleCoil) {
            if (field != 0xFF00 && field != 0x0000)
                return refused(fc, fmt::format("fc05 value 0x{:04X} is neither 0xFF00 nor 0x0000", field));
            p.request.quantity = 1;
            p.request.coils = {field == 0xFF00};
        } else {
            p.request.quantity = 1;
            p.request.registers = {field};
        }
        return p;
    }

    // 0x0F and 0x10: address, quantity, byte count, values.
    if (pdu.size() < 6) return malformed(fc, fmt::format("{} request of {} bytes, expected at least 6", name, pdu.size()));
    const uint16_t address = be16(pdu, 1);
    const uint16_t quantity = be16(pdu, 3);
    const std::size_t count = pdu[5];
    if (pdu.size() != 6 + count) {
        return malformed(fc, fmt::format("{} byte count {} with {} data bytes", name, count, pdu.size() - 6));
    }
    const auto data = pdu.subspan(6);
    p.request.address = address;
    p.request.quantity = quantity;
    if (function == FunctionCode::WriteMultipleCoils) {
        if (quantity > max_write_coils) return refused(fc, fmt::format("fc15 quantity {} above {}", quantity, max_write_coils));
        if (count != packed_size(quantity))
            return refused(fc, fmt::format("fc15 byte count {} for {} coils", count, quantity));
        p.request.coils = unpack_bits(data, quantity);
    } else {
        if (quantity > max_write_registers)
            return refused(fc, fmt::format("fc16 quantity {} above {}", quantity, max_write_registers));
        if (count != 2u * quantity) return refused(fc, fmt::format("fc16 byte count {} for {} registers", count, quantity));
        p.request.registers.reserve(quantity);
        for (std::size_t i = 0; i < quantity; ++i) p.request.registers.push_back(be16(data, 2 * i));
    }
    return p;
}

std::string describe_request(const Request& r) {
    auto bools = [](const std::vector<bool>& v) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::string(v[i] ? "true" : "false");
        return out + "]";
    };
    switch (r.function) {
        case FunctionCode::ReadCoils: return fmt::format("ReadCoils({}, {})", r.address, r.quantity);
        case FunctionCode::ReadDiscreteInputs: return fmt::format("ReadDiscreteInputs({}, {})", r.address, r.quantity);
        case FunctionCode::ReadHoldingRegisters:
            return fmt::format("ReadHoldingRegisters({}, {})", r.address, r.quantity);
        case FunctionCode::ReadInputRegisters: return fmt::format("ReadInputRegisters({}, {})", r.address, r.quantity);
        case FunctionCode::WriteSingleCoil:
            return fmt::format("WriteSingleCoil({}, {})", r.address, !r.coils.empty() && r.coils[0]);
        case FunctionCode::WriteSingleRegister:
            return fmt::format("WriteSingleRegister({}, {})", r.address, r.registers.empty() ? 0 : r.registers[0]);
        case FunctionCode::WriteMultipleCoils:
            return fmt::format("WriteMultipleCoils({}, {})", r.address, bools(r.coils));
        case FunctionCode::WriteMultipleRegisters:
            return fmt::format("WriteMultipleRegisters({}, [{}])", r.address, fmt::join(r.registers, ", "));
    }
    return "Request";
}

std::string describe_request_pdu(std::span<const uint8_t> pdu) {
    if (pdu.empty()) return "Empty";
    auto parsed = parse_request_pdu(pdu);
    if (parsed.status == RequestParse::Status::Ok) return describe_request(parsed.request);
    const uint8_t fc = pdu[0];
    if (fc == 0x11 && pdu.size() == 1) return "ReportServerId";
    if (fc == 0x16 && pdu.size() == 7)
        return fmt::format("MaskWriteRegister({}, 0x{:04X}, 0x{:04X})", be16(pdu, 1), be16(pdu, 3), be16(pdu, 5));
    if (fc == 0x17 && pdu.size() >= 10 && pdu.size() == 10u + pdu[9] && pdu[9] % 2 == 0) {
        std::vector<uint16_t> values;
        for (std::size_t at = 10; at < pdu.size(); at += 2) values.push_back(be16(pdu, at));
        return fmt::format("ReadWriteMultipleRegisters({}, {}, {}, [{}])", be16(pdu, 1), be16(pdu, 3), be16(pdu, 5),
                           fmt::join(values, ", "));
    }
    return fmt::format("Custom(0x{:02X}, [{}])", fc, hex_join(pdu.subspan(1), " "));
}

Response make_bits_response(FunctionCode function, std::vector<bool> bits) {
    Response r;
    r.kind = Response::Kind::Bits;
    r.function = fc_byte(function);
    r.bits = std::move(bits);
    return r;
}

Response make_registers_response(FunctionCode function, std::vector<uint16_t> registers) {
    Response r;
    r.kind = Response::Kind::Registers;
    r.function = fc_byte(function);
    r.registers = std::move(registers);
    return r;
}

Response make_write_ack(const Request& request) {
    Response r;
    r.kind = Response::Kind::WriteAck;
    r.function = fc_byte(request.function);
    r.address = request.address;
    switch (request.function) {
        case FunctionCode::WriteSingleCoil: r.value = !request.coils.empty() && request.coils[0] ? 0xFF00 : 0; break;
        case FunctionCode::WriteSingleRegister: r.value = request.registers.empty() ? 0 : request.registers[0]; break;
        case FunctionCode::WriteMultipleCoils: r.value = static_cast<uint16_t>(request.coils.size()); break;
        case FunctionCode::WriteMultipleRegisters: r.value = static_cast<uint16_t>(request.registers.size()); break;
        default: r.value = request.quantity; break;
    }
    return r;
}

Response make_exception_response(uint8_t function, uint8_t code) {
    Response r;
    r.kind = Response::Kind::Exception;
    r.function = static_cast<uint8_t>(function & 0x7F);
    r.exception_code = code;
    return r;
}

std::vector<uint8_t> encode_response_pdu(const Response& r) {
    std::vector<uint8_t> out;
    switch (r.kind) {
        case Response::Kind::Exception:
            out = {static_cast<uint8_t>(r.function | 0x80), r.exception_code};
            break;
        case Response::Kind::WriteAck:
            out.push_back(r.function);
            put16(out, r.address);
            put16(out, r.value);
            break;
        case Response::Kind::Registers:
            if (r.registers.size() > max_read_registers)
                panic(fmt::format("response of {} registers exceeds the PDU", r.registers.size()));
            out.reserve(2 + 2 * r.registers.size());
            out.push_back(r.function);
            out.push_back(static_cast<uint8_t>(2 * r.registers.size()));
            for (uint16_t v : r.registers) put16(out, v);
            break;
        case Response::Kind::Bits:
            if (r.bits.size() > max_read_bits)
                panic(fmt::format("response of {} bits exceeds the PDU", r.bits.size()));
            out.push_back(r.function);
            out.push_back(static_cast<uint8_t>(packed_size(r.bits.size())));
            pack_bits(out, r.bits);
            break;
    }
    return out;
}

std::size_t expected_response_pdu_size(const Request& request) {
    if (reads_registers(request.function)) return 2 + 2u * request.quantity;
    if (reads_bits(request.function)) return 2 + packed_size(request.quantity);
    return 5;
}

Result<Response, FrameError> parse_response_pdu(const Request& request, std::span<const uint8_t> pdu,
                                                Response* as_came) {
    const uint8_t fc = fc_byte(request.function);
    if (pdu.empty()) return Err{error(FrameErrorKind::Truncated, "empty response")};
    if (pdu[0] == (fc | 0x80)) {
        if (pdu.size() < 2) return Err{error(FrameErrorKind::Truncated, "exception response without a code")};
        if (pdu.size() > 2)
            return Err{error(FrameErrorKind::Overlong, fmt::format("exception response of {} bytes, expected 2", pdu.size()))};
        return make_exception_response(fc, pdu[1]);
    }
    if (pdu[0] != fc) {
        return Err{error(FrameErrorKind::WrongFunction,
                         fmt::format("response function 0x{:02X} to a request with function 0x{:02X}", pdu[0], fc))};
    }
    const std::string name = function_name(fc);

    if (is_read(request.function)) {
        if (pdu.size() < 2) return Err{error(FrameErrorKind::Truncated, name + " response without a byte count")};
        const std::size_t count = pdu[1];
        if (pdu.size() != 2 + count) {
            return Err{error(pdu.size() < 2 + count ? FrameErrorKind::Truncated : FrameErrorKind::Overlong,
                             fmt::format("{} byte count {} with {} data bytes", name, count, pdu.size() - 2))};
        }
        const auto data = pdu.subspan(2);
        Response answer;
        std::size_t values = 0;
        const char* unit = "registers";
        if (reads_registers(request.function)) {
            if (count % 2 != 0 || count > 2u * max_read_registers)
                return Err{error(FrameErrorKind::WrongByteCount, fmt::format("{} byte count {} is not whole registers", name, count))};
            std::vector<uint16_t> regs;
            regs.reserve(count / 2);
            for (std::size_t i = 0; i < count; i += 2) regs.push_back(be16(data, i));
            values = regs.size();
            answer = make_registers_response(request.function, std::move(regs));
            if (values == request.quantity) return answer;
        } else {
            if (count > packed_size(max_read_bits))
                return Err{error(FrameErrorKind::WrongByteCount, fmt::format("{} byte count {} above {}", name, count, packed_size(max_read_bits)))};
            // The bits beyond the quantity in the last byte are padding.
            if (count == packed_size(request.quantity))
                return make_bits_response(request.function, unpack_bits(data, request.quantity));
            values = 8 * count;
            unit = "bits";
            answer = make_bits_response(request.function, unpack_bits(data, values));
        }
        if (as_came) *as_came = std::move(answer);
        return Err{error(FrameErrorKind::WrongCount, fmt::format("Invalid response length: {} {} for {} asked", values,
                                                                 unit, request.quantity))};
    }

    if (pdu.size() != 5) {
        return Err{error(pdu.size() < 5 ? FrameErrorKind::Truncated : FrameErrorKind::Overlong,
                         fmt::format("{} response of {} bytes, expected 5", name, pdu.size()))};
    }
    const Response expected = make_write_ack(request);
    const uint16_t address = be16(pdu, 1);
    const uint16_t value = be16(pdu, 3);
    if (address != expected.address) {
        return Err{error(FrameErrorKind::WrongEcho,
                         fmt::format("{} response for address {}, request at {}", name, address, expected.address))};
    }
    if (value != expected.value) {
        const bool quantity = request.function == FunctionCode::WriteMultipleCoils ||
                              request.function == FunctionCode::WriteMultipleRegisters;
        return Err{error(FrameErrorKind::WrongEcho,
                         quantity ? fmt::format("{} response for quantity {}, request of {}", name, value, expected.value)
                                  : fmt::format("{} response value 0x{:04X}, request of 0x{:04X}", name, value, expected.value))};
    }
    Response ack = expected;
    return ack;
}

}  // namespace tavik::modbus
