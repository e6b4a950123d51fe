/*
 * Carries out one Modbus read or write and turns whatever happens into a JSON answer or an error
 * code. run_modbus_test_request checks the fields, opens a TCP client or a serial port and passes
 * it to run_modbus_test, which builds the request, makes a single client call and lets
 * read_outcome or write_outcome shape the result. The checks have to run first, because
 * run_modbus_test dereferences the value of a write without testing it.
 */
#include "modbus_test/test_request.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/ascii.hpp"
#include "modbus/rtu_client.hpp"
#include "modbus/settings.hpp"
#include "modbus/tcp_client.hpp"
#include "modbus/write.hpp"
#include "serial/serial_port_registry.hpp"

namespace tavik::modbus {
namespace {

Err<std::string> code(std::string c) { return Err<std::string>{std::move(c)}; }

// A failed client call as the answer names it: the exception's spelled-out
// name, or the failure's text.
std::string client_failure(const ClientError& e) {
    if (e.kind == ClientError::Kind::Exception) return "modbus_error: " + exception_description(e.exception_code);
    // The fixed text leaves out the register counts that e.text may carry.
    if (e.kind == ClientError::Kind::WrongLength) return "modbus_error: Invalid response length";
    return "modbus_error: " + e.text;
}

// The first IPv4 address of the host: the master's TCP client speaks IPv4.
std::optional<in_addr> resolve_host(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
    sockaddr_in sa{};
    std::memcpy(&sa, res->ai_addr, sizeof sa);  // ai_addr may be less aligned than sockaddr_in
    // Copied out before freeaddrinfo releases the list it sits in.
    in_addr a = sa.sin_addr;
    ::freeaddrinfo(res);
    return a;
}

serial::SerialSettings test_line(const ModbusTestRtu& rtu) {
    serial::SerialSettings s;
    s.baud_rate = rtu.baud_rate;
    s.data_bits = serial::data_bits_from_setting(rtu.data_bits);
    s.stop_bits = serial::stop_bits_from_setting(rtu.stop_bits);
    s.parity = rtu.parity.value_or(serial::Parity::None);
    s.hardware_flow_control = false;
    return s;
}

// Bit tables answer in bits and the others in 16-bit registers, so the table picks the decoder.
TestOutcome read_outcome(const ClientResult& r, const ModbusTestRequest& req) {
    if (!r) return code(client_failure(r.error()));
    const Response& resp = *r;
    if (is_bit_table(req.register_type)) {
        auto v = decode_bit_value(resp.bits, req.data_type);
        if (!v) return code("invalid_data_type");
        return nlohmann::json{{"status", "ok"}, {"value", modbus_test_value_to_json(*v)}};
    }
    // The client's answer holds the registers asked, as the codec checks.
    RegisterValue v = decode_register_value(resp.registers, req.byte_order, req.data_type);
    return nlohmann::json{{"status", "ok"}, {"value", modbus_test_value_to_json(v)}};
}

TestOutcome write_outcome(const ClientResult& r) {
    if (!r) return code(client_failure(r.error()));
    return nlohmann::json{{"status", "ok"}};
}

}  // namespace

std::chrono::milliseconds test_time_limit(std::optional<uint32_t> response_timeout) {
    // The limits also hold for 0, which becomes 50 ms.
    return std::chrono::milliseconds(std::clamp<uint32_t>(response_timeout.value_or(3000), 50, 60000));
}

// Hex is settled here because the request has no field that says how many registers to take.
uint16_t test_register_count(DataType type) { return type == DataType::Hex ? 1 : register_word_count(type); }

nlohmann::json modbus_test_value_to_json(const RegisterValue& value) { return register_value_to_json(value); }

// The conditional binds weaker than ||, so both tests lead to 400. "modbus_error: Invalid response
// length" stays at 500, since only the start of the code counts.
int test_error_status(const std::string& c) { return c.starts_with("invalid_") || c == "rtu_busy" ? 400 : 500; }

// For a write, the value must be present and the table must be Coil or HoldingRegister: anything
// but Coil is written as a holding register.
TestOutcome run_modbus_test(ModbusClient& client, std::chrono::milliseconds limit, uint8_t unit,
                            const ModbusTestRequest& req) {
    if (req.operation == TestOperation::Read) {
        uint16_t count = is_bit_table(req.register_type) ? 1 : test_register_count(req.data_type);
        auto request = make_read_request(read_function(req.register_type), req.address, count);
        if (!request) return code("modbus_error: " + request.error().text);
        return read_outcome(client.call(unit, *request, limit), req);
    }
    const nlohmann::json& value = *req.value;
    if (req.register_type == RegisterType::Coil) {
        // Only true and false pass; 1 and "1" are refused.
        if (!value.is_boolean()) return code("invalid_value");
        return write_outcome(client.call(unit, make_write_single_coil(req.address, value.get<bool>()), limit));
    }
    ModbusDefinitionRegisterConf def;
    def.register_type = RegisterType::HoldingRegister;
    def.register_address = req.address;
    def.data_type = req.data_type;
    def.byte_order = req.byte_order;
    def.count = 1;
    auto regs = json_to_register_value(def, false, value, nullptr);
    // The single-register write below takes element 0, so an empty result must stop here.
    if (!regs || regs->empty()) return code("invalid_value");
    // The value's size outranks the requested function: 300 as uint32 becomes {0, 300} and needs a
    // multiple-register write, while 300 as uint16 goes out as a single one unless fc16 is asked.
    if (req.function_code == TestFunctionCode::Fc16 || regs->size() >= 2) {
        auto request = make_write_multiple_registers(req.address, std::move(*regs));
        if (!request) return code("invalid_value");
        return write_outcome(client.call(unit, *request, limit));
    }
    return write_outcome(client.call(unit, make_write_single_register(req.address, (*regs)[0]), limit));
}

TestOutcome run_modbus_test_request(const ModbusTestRequest& req) {
    // The first failed check names the error: a uint16 write to a discrete input gives
    // invalid_data_type, not invalid_register_type.
    if (is_bit_table(req.register_type) && req.data_type != DataType::Bool) return code("invalid_data_type");
    if (req.operation == TestOperation::Write) {
        if (req.register_type == RegisterType::DiscreteInput || req.register_type == RegisterType::InputRegister)
            return code("invalid_register_type");
        if (!req.value) return code("invalid_value");
    }
    if (req.protocol == TestProtocol::Rtu && !req.rtu) return code("invalid_rtu");
    if (req.protocol == TestProtocol::Tcp && !req.tcp) return code("invalid_tcp");
    // The connect and the call each get the full limit, so a TCP test can take about twice as
    // long, plus the name lookup.
    const auto limit = test_time_limit(req.response_timeout);

    if (req.protocol == TestProtocol::Tcp) {
        const ModbusTestTcp& tcp = *req.tcp;
        auto address = resolve_host(tcp.host, tcp.port);
        if (!address) return code("invalid_host");
        auto client = connect_tcp_client(*address, tcp.port, limit);
        if (!client) return code("connect_failed: " + client.error());
        return run_modbus_test(**client, limit, tcp.unit_id, req);
    }

    const ModbusTestRtu& rtu = *req.rtu;
    std::string trimmed = serial::trim_port_name(rtu.port);
    // The registry is asked for the trimmed name, so blanks around it can't hide a port this
    // program holds; the open below gets the name as sent.
    if (!trimmed.empty() && serial::serial_port_registry_contains(trimmed)) return code("rtu_busy");
    auto port = serial::SerialPort::open(rtu.port, test_line(rtu));
    if (!port) {
        const serial::SerialError& e = port.error();
        // Busy may show as an error number or only in the message text, hence the lower-case
        // search. Other failures keep their text under connect_failed.
        bool busy = (e.kind == serial::SerialErrorKind::Os && (e.errnum == EACCES || e.errnum == EEXIST)) ||
                    ascii_lower(e.text).find("resource busy") != std::string::npos;
        if (busy) return code("rtu_busy");
        return code("connect_failed: " + e.text);
    }
    RtuClient client(serial::port_line(std::move(*port)));
    return run_modbus_test(client, limit, rtu.unit_id, req);
}

}  // namespace tavik::modbus
