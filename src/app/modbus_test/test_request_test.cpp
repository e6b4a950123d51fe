/*
 * Exercises the one-shot test at three depths. A scripted client checks which request
 * run_modbus_test sends and how it reads the answer, with no connection involved.
 * run_modbus_test_request is then run whole, first on bodies that must fail and later against a
 * simulated slave, directly and through a gateway. The last test calls the HTTP handler and checks
 * status and body. Most cases are rows of a table, with the JSON body printed on failure so that
 * the row can be found.
 */
#include "modbus_test/test_request.hpp"

#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/message.hpp"
#include "json/json.hpp"
#include "modbus_gateway/gateway.hpp"
#include "modbus_gateway/test_slave.hpp"
#include "modbus_core/rtu.hpp"
#include "modbus_net/private_runtime.hpp"
#include "test_support/log_capture.hpp"
#include "modbus_test/handler.hpp"
#include "serial/serial_port_registry.hpp"
#include "test_support/eventually.hpp"

namespace tavik::modbus {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Records requests and answers from a script.
class ScriptedClient : public ModbusClient {
public:
    // Every request passed to call, in order; still empty when a value was refused before sending.
    std::vector<Request> requests;
    // Used from the front, one per call.
    std::deque<ClientResult> answers;
    std::chrono::milliseconds last_limit{0};
    ClientResult call(uint8_t, const Request& request, std::chrono::milliseconds timeout) override {
        requests.push_back(request);
        last_limit = timeout;
        // With no script left the request is acknowledged as a write, so the write rows need no
        // answers. A read test has to push its own.
        if (answers.empty()) return make_write_ack(request);
        // Moved out before pop_front destroys the element.
        ClientResult r = std::move(answers.front());
        answers.pop_front();
        return r;
    }
};

ModbusTestRequest parse_request(const char* text) {
    auto r = json::from_text<ModbusTestRequest>(text);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one. The default request lets the test run on with the failure recorded.
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : ModbusTestRequest{};
}

// The first six rows carry neither an rtu nor a tcp block, so their codes also prove that the
// field checks come before the check for connection settings.
TEST(ModbusTest, ChecksComeBeforeAnyConnection) {
    struct Row {
        const char* body;
        const char* code;
    };
    // The later rows reach further. The tcp row with only an rtu block shows that the other
    // protocol's settings don't count. Names under .invalid are reserved and do not resolve. Port
    // 1 on the loopback is expected to have no listener. /dev/null exists but is not a terminal,
    // so it can't be set up as a serial line.
    const Row rows[] = {
        {R"({"protocol":"tcp","operation":"read","registerType":"coil","address":0,"dataType":"uint16"})",
         "invalid_data_type"},
        {R"({"protocol":"rtu","operation":"read","registerType":"discreteInput","address":0,"dataType":"hex"})",
         "invalid_data_type"},
        {R"({"protocol":"rtu","operation":"write","registerType":"inputRegister","address":0,"dataType":"uint16","value":1})",
         "invalid_register_type"},
        {R"({"protocol":"rtu","operation":"write","registerType":"discreteInput","address":0,"dataType":"bool","value":true})",
         "invalid_register_type"},
        {R"({"protocol":"rtu","operation":"write","registerType":"coil","address":0,"dataType":"bool"})", "invalid_value"},
        {R"({"protocol":"rtu","operation":"write","registerType":"holdingRegister","address":0,"dataType":"uint16","value":null})",
         "invalid_value"},
        {R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16"})",
         "invalid_rtu"},
        {R"({"protocol":"tcp","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16",
             "rtu":{"port":"/dev/null","baudRate":9600,"unitId":1}})",
         "invalid_tcp"},
        {R"({"protocol":"tcp","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16",
             "tcp":{"host":"no-such-host.invalid","port":502,"unitId":1}})",
         "invalid_host"},
        {R"({"protocol":"tcp","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16",
             "tcp":{"host":"127.0.0.1","port":1,"unitId":1}})",
         "connect_failed: "},
        {R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16",
             "rtu":{"port":"/nonexistent/tty","baudRate":9600,"unitId":1}})",
         "connect_failed: No such file or directory (os error 2)"},
        {R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16",
             "rtu":{"port":"/dev/null","baudRate":9600,"unitId":1}})",
         "connect_failed: "},
    };
    for (const Row& r : rows) {
        TestOutcome o = run_modbus_test_request(parse_request(r.body));
        ASSERT_FALSE(o.ok()) << r.body;
        // Only the start is compared, since what follows "connect_failed: " can come from the
        // system.
        EXPECT_TRUE(o.error().starts_with(r.code)) << r.body << " -> " << o.error();
    }
    // Both sides of the split: errors in the request and a busy port give 400, failures of the
    // connection or the device give 500.
    EXPECT_EQ(test_error_status("invalid_value"), 400);
    EXPECT_EQ(test_error_status("rtu_busy"), 400);
    EXPECT_EQ(test_error_status("connect_failed: x"), 500);
    EXPECT_EQ(test_error_status("modbus_error: x"), 500);
}

TEST(ModbusTest, TimeLimitClamped) {
    // The four cases are absent, below the range, above it and inside it, where the value passes
    // unchanged.
    EXPECT_EQ(test_time_limit(std::nullopt), 3000ms);
    EXPECT_EQ(test_time_limit(10), 50ms);
    EXPECT_EQ(test_time_limit(120000), 60000ms);
    EXPECT_EQ(test_time_limit(250), 250ms);
}

TEST(ModbusTest, RequestsChosenPerTableAndValue) {
    struct Row {
        // Starts with the operation's own value and leaves the object open; the loop adds the
        // opening text and the closing brace.
        const char* body;  // fields after "protocol" and "operation"
        // Left empty in rows that expect an error, where it isn't compared.
        Request expected;
        const char* code;  // error code, "" when the write goes out
    };
    // 300 is too large for uint8 but fits uint16. As uint32 it is 0x0000012C, so the registers are
    // 0 and 300, high word first. Hex text needs four digits per register, so "00AB" passes and
    // "0AB" does not. The float 1.5 is 0x3FC00000, and wordSwap puts the low word 0x0000 ahead of
    // 0x3FC0.
    const Row rows[] = {
        {R"("write","registerType":"coil","address":3,"dataType":"bool","value":true)", make_write_single_coil(3, true), ""},
        {R"("write","registerType":"coil","address":3,"dataType":"bool","value":"1")", {}, "invalid_value"},
        {R"("write","registerType":"coil","address":3,"dataType":"bool","value":1)", {}, "invalid_value"},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"uint8","value":300)", {}, "invalid_value"},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"uint16","value":300)",
         make_write_single_register(7, 300), ""},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"uint32","value":300)",
         *make_write_multiple_registers(7, {0, 300}), ""},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"uint16","value":300,"functionCode":"fc16")",
         *make_write_multiple_registers(7, {300}), ""},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"hex","value":"00AB")",
         make_write_single_register(7, 0x00AB), ""},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"hex","value":"0AB")", {}, "invalid_value"},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"float","value":1.5,"byteOrder":"wordSwap")",
         *make_write_multiple_registers(7, {0x0000, 0x3FC0}), ""},
        {R"("write","registerType":"holdingRegister","address":7,"dataType":"int16","value":"5")", {}, "invalid_value"},
    };
    for (const Row& r : rows) {
        std::string body = std::string(R"({"protocol":"rtu","operation":)") + r.body + "}";
        // A new client for each row, so the request count starts at zero.
        ScriptedClient client;
        // The bodies name rtu without an rtu block; that is fine here because the client is passed
        // in and the settings are not looked at.
        TestOutcome o = run_modbus_test(client, 100ms, 1, parse_request(body.c_str()));
        // True when the expected code is not the empty string.
        if (*r.code) {
            ASSERT_FALSE(o.ok()) << body;
            EXPECT_EQ(o.error(), r.code) << body;
            // A refused value must not reach the device.
            EXPECT_TRUE(client.requests.empty()) << body;
        } else {
            ASSERT_TRUE(o.ok()) << body << " -> " << o.error();
            EXPECT_EQ(*o, nlohmann::json({{"status", "ok"}}));
            // One write means one call.
            ASSERT_EQ(client.requests.size(), 1u) << body;
            EXPECT_EQ(client.requests[0], r.expected) << body;
            EXPECT_EQ(client.last_limit, 100ms);
        }
    }
}

TEST(ModbusTest, ReadsDecodedIntoTheAnswer) {
    struct Row {
        const char* body;
        Request expected;
        Response answer;
        // Compared as compact JSON text, so the string "00AB" and a number can't be confused.
        const char* value;  // JSON of the answer's value
    };
    // The expected requests also pin the register counts: two for float, four for uint64, one for
    // hex and for a bit. 0xFFFE as int16 is 65534 - 65536 = -2. In little-endian order the first
    // register, 0x0100, holds the lowest byte 0x01 first, so the uint64 is 1. 0x7FC00000 is a NaN,
    // which JSON can't express, hence null.
    const Row rows[] = {
        {R"("registerType":"holdingRegister","address":4,"dataType":"float")",
         *make_read_request(FunctionCode::ReadHoldingRegisters, 4, 2),
         make_registers_response(FunctionCode::ReadHoldingRegisters, {0x3FC0, 0x0000}), "1.5"},
        {R"("registerType":"inputRegister","address":4,"dataType":"int16")",
         *make_read_request(FunctionCode::ReadInputRegisters, 4, 1),
         make_registers_response(FunctionCode::ReadInputRegisters, {0xFFFE}), "-2"},
        {R"("registerType":"holdingRegister","address":0,"dataType":"uint64","byteOrder":"littleEndian")",
         *make_read_request(FunctionCode::ReadHoldingRegisters, 0, 4),
         make_registers_response(FunctionCode::ReadHoldingRegisters, {0x0100, 0, 0, 0}), "1"},
        {R"("registerType":"holdingRegister","address":0,"dataType":"hex")",
         *make_read_request(FunctionCode::ReadHoldingRegisters, 0, 1),
         make_registers_response(FunctionCode::ReadHoldingRegisters, {0x00AB}), "\"00AB\""},
        {R"("registerType":"coil","address":9,"dataType":"bool")", *make_read_request(FunctionCode::ReadCoils, 9, 1),
         make_bits_response(FunctionCode::ReadCoils, {true}), "true"},
        {R"("registerType":"discreteInput","address":9,"dataType":"bool")",
         *make_read_request(FunctionCode::ReadDiscreteInputs, 9, 1),
         make_bits_response(FunctionCode::ReadDiscreteInputs, {false}), "false"},
        {R"("registerType":"holdingRegister","address":4,"dataType":"float")",
         *make_read_request(FunctionCode::ReadHoldingRegisters, 4, 2),
         make_registers_response(FunctionCode::ReadHoldingRegisters, {0x7FC0, 0x0000}), "null"},
    };
    for (const Row& r : rows) {
        std::string body = std::string(R"({"protocol":"rtu","operation":"read",)") + r.body + "}";
        ScriptedClient client;
        // The read needs a scripted answer of the right kind, or the client would fall back to a
        // write acknowledgement.
        client.answers.push_back(r.answer);
        TestOutcome o = run_modbus_test(client, 100ms, 1, parse_request(body.c_str()));
        ASSERT_TRUE(o.ok()) << body << " -> " << o.error();
        ASSERT_EQ(client.requests.size(), 1u);
        EXPECT_EQ(client.requests[0], r.expected) << body;
        EXPECT_EQ(json::to_compact((*o)["value"]), r.value) << body;
        EXPECT_EQ((*o)["status"], "ok");
    }
}

TEST(ModbusTest, FailuresOfTheTransaction) {
    struct Row {
        ClientError error;
        const char* code;
    };
    // The exception rows have no text, so the message has to come from the code: 0x02 gives
    // "Illegal data address". The timeout and protocol rows pass their text through. The
    // wrong-length row carries register counts, which the answer must drop.
    const Row rows[] = {
        {{ClientError::Kind::Exception, 0x02, "", "", {}}, "modbus_error: Illegal data address"},
        {{ClientError::Kind::Exception, 0x0B, "", "", {}}, "modbus_error: Gateway target device failed to respond"},
        {{ClientError::Kind::TimedOut, 0, "Request timed out", "", {}}, "modbus_error: Request timed out"},
        {{ClientError::Kind::Protocol, 0, "bad CRC", "", {}}, "modbus_error: bad CRC"},
        {{ClientError::Kind::WrongLength, 0, "Invalid response length: 2 registers for 1 asked", "", {}},
         "modbus_error: Invalid response length"},
    };
    for (const Row& r : rows) {
        ScriptedClient client;
        client.answers.push_back(Err{r.error});
        TestOutcome o = run_modbus_test(
            client, 100ms, 1,
            parse_request(R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16"})"));
        ASSERT_FALSE(o.ok());
        EXPECT_EQ(o.error(), r.code);
    }
    // An answer shorter than the data type needs is not decoded.
    ScriptedClient client;
    // Two registers, as the uint32 read below will ask.
    const Request read2 = *make_read_request(FunctionCode::ReadHoldingRegisters, 0, 2);
    RtuTransaction t(1, read2);
    // The reply in bytes: function 0x03, byte count 0x02, then one register holding 1. That is two
    // data bytes where two registers need four. The frame itself is well formed, so the length is
    // what makes it fail.
    const std::vector<uint8_t> frame = build_rtu_frame(1, std::vector<uint8_t>{0x03, 0x02, 0x00, 0x01});
    // Placed in the transaction's own buffer as if it had come from the line; received is then
    // told how many bytes arrived.
    std::copy(frame.begin(), frame.end(), t.room().begin());
    // The scripted answer is thus the codec's real verdict on a short reply, not an error written
    // by hand.
    client.answers.push_back(client_result(t.received(frame.size())));
    TestOutcome o = run_modbus_test(
        client, 100ms, 1,
        parse_request(R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint32"})"));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "modbus_error: Invalid response length");
}

// Three stages share one simulated slave: a direct RTU read, a write over TCP through a gateway
// that opens the same line, and a direct read refused while the gateway holds it. The order
// matters, because the direct reads need the line free.
TEST(ModbusTest, OverARealLineAndThroughAGateway) {
    test_support::LogCapture::get();
    test::SimulatedSlave slave;
    std::string rtu = R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":4,
        "dataType":"uint32","responseTimeout":500,"rtu":{"port":")" + slave.path() + R"(","baudRate":115200,"unitId":7}})";
    TestOutcome o = run_modbus_test_request(parse_request(rtu.c_str()));
    ASSERT_TRUE(o.ok()) << o.error();
    // Registers 4 and 5 hold 5 and 6; with the high word first that is 5 * 65536 + 6 = 327686.
    EXPECT_EQ(*o, nlohmann::json({{"status", "ok"}, {"value", 0x00050006u}}));
    ASSERT_EQ(slave.seen().size(), 1u);
    // The unit from the body must arrive at the device.
    EXPECT_EQ(slave.seen()[0].unit, 7);

    slave.set_mode(test::SimulatedSlave::Mode::Exception, 0x02);
    o = run_modbus_test_request(parse_request(rtu.c_str()));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "modbus_error: Illegal data address");
    // Back to normal, or the write through the gateway would meet the exception too.
    slave.set_mode(test::SimulatedSlave::Mode::Normal);

    // The same device through a gateway over TCP; then the gateway holds the line.
    asio::io_context ctx;
    // Carries the port the gateway bound from its thread to this one.
    std::promise<uint16_t> bound;
    GatewayRtuConf line;
    line.baud_rate = 115200;
    line.port = slave.path();
    // Nothing runs yet: the coroutine starts once a thread runs the context.
    asio::co_spawn(ctx, gateway_main({line, {0}}, {}, [&](uint16_t p) { bound.set_value(p); }), ReportPanic{});
    // The gateway needs its own thread, since run_modbus_test_request blocks this one until the
    // answer comes.
    std::thread t([&] { ctx.run(); });
    // Waits until the gateway reports its port, so the request below has something to connect to.
    uint16_t port = bound.get_future().get();
    // "localhost" takes the path through resolve_host, which an address in numbers would hardly
    // test.
    std::string tcp = R"({"protocol":"tcp","operation":"write","registerType":"holdingRegister","address":4,
        "dataType":"uint16","value":4660,"tcp":{"host":"localhost","port":)" + std::to_string(port) + R"(,"unitId":3}})";
    o = run_modbus_test_request(parse_request(tcp.c_str()));
    EXPECT_TRUE(o.ok()) << o.error();
    // Read from the slave itself: the value passed over TCP and the serial line into register 4.
    EXPECT_EQ(slave.holding(4), 4660);

    // Held by a part of this program: refused without touching the port, also
    // when the name carries blanks.
    ASSERT_TRUE(test_support::eventually([&] { return serial::serial_port_registry_contains(slave.path()); }));
    // The blanks on both sides of the path must be trimmed before the registry is asked, or the
    // name would not match.
    std::string busy = R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":0,
        "dataType":"uint16","rtu":{"port":"  )" + slave.path() + R"( ","baudRate":9600,"unitId":1}})";
    auto before = slave.seen().size();
    o = run_modbus_test_request(parse_request(busy.c_str()));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "rtu_busy");
    // An unchanged count shows that the refused request never reached the slave.
    EXPECT_EQ(slave.seen().size(), before);
    // Stop makes run return so that join can finish. The thread must be joined before the locals
    // it uses go away, and destroying a joinable std::thread ends the program.
    ctx.stop();
    t.join();
}

TEST(ModbusTestHandler, AnswersAndRefusals) {
    struct Row {
        const char* content_type;
        const char* body;
        int status;
        // Only a part, because the parser's own wording may follow.
        const char* answer;  // part of the body
    };
    // The rows follow a body inward: wrong content type 415, broken JSON 400, valid JSON of the
    // wrong shape 422, then the test's own codes with 400 or 500. Names are matched with their
    // case, so "Coil" is unknown, and unit 256 doesn't fit a uint8_t. The last answer contains a
    // parenthesis followed by a quote, which would end a plain raw string, hence the x delimiter.
    const Row rows[] = {
        {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"protocol":"rtu","operation":"read","registerType":"Coil","address":0,"dataType":"bool"})",
         422, "Failed to deserialize the JSON body into the target type: unknown variant `Coil`"},
        {"application/json",
         R"({"protocol":"tcp","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16",
             "tcp":{"host":"h","port":1,"unitId":256}})",
         422, "Failed to deserialize the JSON body into the target type: "},
        {"application/json", R"({"protocol":"rtu","operation":"read","registerType":"coil","address":0,"dataType":"uint16"})",
         400, R"({"error":"invalid_data_type"})"},
        {"application/json",
         R"({"protocol":"rtu","operation":"read","registerType":"holdingRegister","address":0,"dataType":"uint16",
             "rtu":{"port":"/nonexistent","baudRate":9600,"unitId":1}})",
         500, R"x({"error":"connect_failed: No such file or directory (os error 2)"})x"},
    };
    for (const Row& r : rows) {
        http::Request req;
        req.method = http::Method::Post;
        req.headers.set("Content-Type", r.content_type);
        req.body = r.body;
        // Called directly, so routing and the administrator check play no part here.
        http::Response resp = modbus_test_handler(req);
        EXPECT_EQ(resp.status, r.status) << r.body;
        EXPECT_NE(resp.body.find(r.answer), std::string::npos) << r.body << " -> " << resp.body;
    }
}

}  // namespace
}  // namespace tavik::modbus
