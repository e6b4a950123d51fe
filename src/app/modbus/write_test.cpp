#include "modbus/write.hpp"

#include <gtest/gtest.h>

#include "modbus/test_support.hpp"

namespace tavik::modbus {
namespace {

using nlohmann::json;
using testing::FakeClient;
using testing::LogCapture;

ModbusDefinitionRegisterConf holding(DataType type, ByteOrder order = ByteOrder::BigEndian) {
    ModbusDefinitionRegisterConf d;
    d.enabled = true;
    d.name = "r";
    d.register_type = RegisterType::HoldingRegister;
    d.register_address = 10;
    d.data_type = type;
    d.byte_order = order;
    d.writable = true;
    d.poll_frequency = 1000;
    return d;
}

TEST(ModbusWrite, PlainDecimal) {
    const std::pair<double, const char*> cases[] = {
        {70000.0, "70000"},
        {253.7, "253.7"},
        {-50.0, "-50"},
        {1e20, "100000000000000000000"},
        {1.5e-7, "0.00000015"},
        {3.4028234663852886e38, "340282346638528860000000000000000000000"},
        {-3.4028234663852886e38, "-340282346638528860000000000000000000000"},
        {0.0, "0"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(plain_decimal(v), text) << v;
}

struct ConvCase {
    const char* label;
    DataType type;
    ByteOrder order;
    std::optional<double> multiplier, offset;
    std::optional<uint16_t> count;
    json value;
    std::vector<uint16_t> words;  // expected, when accepted
    const char* message;          // expected refusal message
    const char* detail_tail;      // expected end of the logged detail
};

TEST(ModbusWrite, JsonToRegisterValueTable) {
    (void)LogCapture::get();
    const DeviceEnv tcp_env = modbus_device_env(BusKind::Tcp);
    const auto BE = ByteOrder::BigEndian;
    const ConvCase cases[] = {
        {"scaled rounds", DataType::UInt16, BE, 0.1, {}, {}, 25.37, {254}, nullptr, nullptr},
        {"scaled out of range", DataType::UInt16, BE, 0.1, {}, {}, 7000, {},
         "Event from model has out-of-range value for Modbus write", "value=70000 range=0..65535"},
        {"rounding before range", DataType::UInt16, BE, {}, {}, {}, 65535.4, {65535}, nullptr, nullptr},
        {"half rounds away", DataType::UInt16, BE, {}, {}, {}, 65535.5, {},
         "Event from model has out-of-range value for Modbus write", "value=65536 range=0..65535"},
        {"offset to negative", DataType::Int16, BE, {}, 100.0, {}, 50, {0xFFCE}, nullptr, nullptr},
        {"int8 range", DataType::Int8, BE, {}, {}, {}, -129, {},
         "Event from model has out-of-range value for Modbus write", "value=-129 range=-128..127"},
        {"uint32 words", DataType::UInt32, ByteOrder::WordSwap, {}, {}, {}, 0x12345678u, {0x5678, 0x1234}, nullptr,
         nullptr},
        {"int32 range", DataType::Int32, BE, {}, {}, {}, 2147483648.0, {},
         "Event from model has out-of-range value for Modbus write", "value=2147483648 range=-2147483648..2147483647"},
        {"float word swap", DataType::Float, ByteOrder::WordSwap, {}, {}, {}, 1.5, {0x0000, 0x3FC0}, nullptr, nullptr},
        {"float scaled, no rounding", DataType::Float, BE, 0.5, {}, {}, 0.75, {0x3FC0, 0x0000}, nullptr, nullptr},
        {"float too large", DataType::Float, BE, {}, {}, {}, 1e39, {},
         "Event from model has out-of-range value for Modbus write",
         "value=1000000000000000000000000000000000000000 range=-340282346638528860000000000000000000000.."
         "340282346638528860000000000000000000000"},
        {"float multiplier 0", DataType::Float, BE, 0.0, {}, {}, 7.0, {0, 0}, nullptr, nullptr},
        {"uint64 exact", DataType::UInt64, BE, {}, {}, {}, json(18446744073709551615ull), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
         nullptr, nullptr},
        {"uint64 unscaled refuses a fraction", DataType::UInt64, BE, {}, {}, {}, 1.5, {},
         "Event from model has wrong type for Modbus write (expected number)", "value=1.5"},
        {"uint64 scaled clamps", DataType::UInt64, BE, 2.0, {}, {}, -10, {0, 0, 0, 0}, nullptr, nullptr},
        {"int64 exact", DataType::Int64, BE, {}, {}, {}, -1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, nullptr, nullptr},
        {"int64 scaled clamps high", DataType::Int64, BE, 0.5, {}, {}, 1e19, {0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}, nullptr,
         nullptr},
        {"bool", DataType::Bool, BE, {}, {}, {}, true, {1}, nullptr, nullptr},
        {"bool refuses a number", DataType::Bool, BE, {}, {}, {}, 1, {},
         "Event from model has wrong type for Modbus write (expected boolean)", "value=1"},
        {"removed key", DataType::UInt16, BE, {}, {}, {}, nullptr, {},
         "Event from model has wrong type for Modbus write (expected number)", "value=null"},
        {"text to number", DataType::UInt16, BE, {}, {}, {}, "5", {},
         "Event from model has wrong type for Modbus write (expected number)", "value=\"5\""},
        {"hex block", DataType::Hex, BE, {}, {}, 2, "00ab1F20", {0x00AB, 0x1F20}, nullptr, nullptr},
        {"hex short", DataType::Hex, BE, {}, {}, 2, "00ab1F2", {}, "Invalid hex block value for Modbus write",
         "reason=expected 8 hex characters, got 7"},
        {"hex letter", DataType::Hex, BE, {}, {}, 2, "00abG120", {}, "Invalid hex block value for Modbus write",
         "reason='G120' is not valid hex"},
        {"hex split character", DataType::Hex, BE, {}, {}, 1, "ab\xc3\xa9", {}, "Invalid hex block value for Modbus write",
         "reason='ab\xc3\xa9' is not valid hex"},
        {"hex bad utf8 group", DataType::Hex, BE, {}, {}, 2, "abc\xc3\xa9xyz", {},
         "Invalid hex block value for Modbus write", "reason=invalid characters"},
        {"hex not a string", DataType::Hex, BE, {}, {}, 1, 5, {},
         "Event from model has wrong type for Modbus write (expected string)", "value=5"},
    };
    for (const auto& c : cases) {
        auto def = holding(c.type, c.order);
        def.multiplier = c.multiplier;
        def.offset = c.offset;
        def.count = c.count;
        WriteLogTarget target{&tcp_env, 7, "r", 3};
        LogCapture::get().take();
        auto r = json_to_register_value(def, is_scaled(def), c.value, &target);
        auto logs = LogCapture::get().take();
        if (!c.message) {
            ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
            EXPECT_EQ(r.value(), c.words) << c.label;
            EXPECT_TRUE(logs.empty()) << c.label;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), c.message) << c.label;
        ASSERT_EQ(logs.size(), 1u) << c.label;
        EXPECT_EQ(logs[0].source, LogSource::ModbusTcp);
        EXPECT_EQ(logs[0].message, c.message) << c.label;
        EXPECT_EQ(logs[0].detail, std::string("id=7 path=r unit=3 reg=10 ") + c.detail_tail) << c.label;
        // Without a target nothing is logged.
        auto quiet = json_to_register_value(def, is_scaled(def), c.value, nullptr);
        EXPECT_FALSE(quiet.ok());
        EXPECT_TRUE(LogCapture::get().take().empty()) << c.label;
    }
}

// modbus_write_event over a recording client.
class WriteEvent : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::get().take(); }
    RegisterRuntime add(ModbusDefinitionRegisterConf def, uint64_t id = 1, uint8_t unit = 5) {
        ModbusDevice dev{id, "m", unit};
        registers.push_back(make_register_runtime(def, dev));
        return registers.back();
    }
    WriteOutcome write(const std::string& path, json value) {
        return modbus_write_event(BusKind::Rtu, client, registers, TxEvent{path, std::move(value)},
                                  std::chrono::milliseconds(1000), env);
    }
    // The running program's RTU bus environment: records reach the logger.
    const DeviceEnv env = modbus_device_env(BusKind::Rtu);
    std::vector<RegisterRuntime> registers;
    std::vector<testing::Call> calls;
    std::function<ClientResult(uint8_t, const Request&)> answer = [](uint8_t, const Request& r) -> ClientResult {
        return make_write_ack(r);
    };
    FakeClient client{[this](uint8_t u, const Request& r) { return answer(u, r); }, &calls, nullptr};
};

TEST_F(WriteEvent, FunctionCodesAndConsoleLines) {
    auto fc16 = holding(DataType::UInt16);
    fc16.name = "forced";
    fc16.fc16_force = true;
    add(fc16);
    add(holding(DataType::UInt16));
    auto f = holding(DataType::Float, ByteOrder::WordSwap);
    f.name = "f";
    add(f);
    auto coil = holding(DataType::Bool);
    coil.register_type = RegisterType::Coil;
    coil.name = "relay";
    add(coil);
    auto block = holding(DataType::Hex);
    block.register_type = RegisterType::Coil;
    block.name = "block";
    block.count = 3;
    add(block);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(write("/modbus/status/1/forced", 7), WriteOutcome::Done);
    EXPECT_EQ(write("/modbus/status/1/r", 7), WriteOutcome::Done);
    EXPECT_EQ(write("/modbus/status/1/f", 1.5), WriteOutcome::Done);
    EXPECT_EQ(write("/modbus/status/1/relay", false), WriteOutcome::Done);
    EXPECT_EQ(write("/modbus/status/1/block", "101"), WriteOutcome::Done);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[modbus-rtu] Write unit=5 reg=10 value=[7]\n"
              "[modbus-rtu] Write unit=5 reg=10 value=[7]\n"
              "[modbus-rtu] Write unit=5 reg=10 value=[0, 16320]\n"
              "[modbus-rtu] Write unit=5 reg=10 value=false\n"
              "[modbus-rtu] Write unit=5 reg=10 coils=3\n");
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].request.function, FunctionCode::WriteMultipleRegisters);
    EXPECT_EQ(calls[0].request.quantity, 1);
    EXPECT_EQ(calls[1].request.function, FunctionCode::WriteSingleRegister);
    EXPECT_EQ(calls[2].request.function, FunctionCode::WriteMultipleRegisters);
    EXPECT_EQ(calls[2].request.registers, (std::vector<uint16_t>{0x0000, 0x3FC0}));
    EXPECT_EQ(calls[3].request.function, FunctionCode::WriteSingleCoil);
    EXPECT_EQ(calls[3].request.coils, std::vector<bool>{false});
    EXPECT_EQ(calls[4].request.function, FunctionCode::WriteMultipleCoils);
    EXPECT_EQ(calls[4].request.coils, (std::vector<bool>{true, false, true}));
    for (const auto& c : calls) {
        EXPECT_EQ(c.unit, 5);
        EXPECT_EQ(c.timeout, std::chrono::milliseconds(1000));
    }
    EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST_F(WriteEvent, RefusalsAreDoneWithoutARequest) {
    auto input = holding(DataType::UInt16);
    input.register_type = RegisterType::InputRegister;
    input.name = "in";
    add(input);
    auto coil = holding(DataType::Bool);
    coil.register_type = RegisterType::Coil;
    coil.name = "relay";
    add(coil);
    auto block = holding(DataType::Hex);
    block.register_type = RegisterType::Coil;
    block.name = "a/b";  // names may hold a slash
    block.count = 3;
    add(block);
    struct Case {
        std::string path;
        json value;
        std::string message;
        std::string detail;
    };
    const Case cases[] = {
        {"/other/1/in", 1, "Event from model references invalid Modbus path", "path=/other/1/in reason=bad_prefix"},
        {"/modbus/status/1/", 1, "Event from model references invalid Modbus path",
         "path=/modbus/status/1/ reason=bad_suffix"},
        {"/modbus/status/1", 1, "Event from model references invalid Modbus path",
         "path=/modbus/status/1 reason=bad_suffix"},
        {"/modbus/status/x1/in", 1, "Event from model references invalid Modbus path",
         "path=/modbus/status/x1/in reason=invalid_id"},
        {"/modbus/status/2/in", 1, "Event from model references invalid Modbus path",
         "path=/modbus/status/2/in reason=not_found"},
        {"/modbus/status/1/in", 1, "Model attempted to write to read-only Modbus register",
         "id=1 path=in unit=5 reg=10 value=1"},
        {"/modbus/status/1/relay", "1", "Event from model has wrong type for Modbus write (expected boolean)",
         "id=1 path=relay unit=5 reg=10 value=\"1\""},
        {"/modbus/status/1/a/b", "10", "Invalid hex block value for Modbus write",
         "id=1 path=a/b unit=5 reg=10 reason=expected 3 characters (0/1), got 2"},
        {"/modbus/status/1/a/b", "1\xc3\xa9", "Invalid hex block value for Modbus write",
         "id=1 path=a/b unit=5 reg=10 reason='\xc3\xa9' is not valid, expected 0 or 1"},
        {"/modbus/status/1/a/b", 101, "Event from model has wrong type for Modbus write (expected string)",
         "id=1 path=a/b unit=5 reg=10 value=101"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.path, c.value), WriteOutcome::Done) << c.path;
        auto logs = LogCapture::get().take();
        ASSERT_EQ(logs.size(), 1u) << c.path;
        EXPECT_EQ(logs[0].source, LogSource::ModbusRtu);
        EXPECT_EQ(logs[0].message, c.message) << c.path;
        EXPECT_EQ(logs[0].detail, c.detail) << c.path;
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(WriteEvent, DeviceFailuresAreErrorsAndForgetTheLastValue) {
    add(holding(DataType::UInt16));
    auto block = holding(DataType::Hex);
    block.register_type = RegisterType::Coil;
    block.name = "block";
    block.count = 2;
    add(block);
    registers[0].last_value = RegisterValue(uint16_t{3});
    answer = [](uint8_t, const Request&) -> ClientResult {
        return Err{testing::client_error(ClientError::Kind::Exception, "", 0x02)};
    };
    EXPECT_EQ(write("/modbus/status/1/r", 9), WriteOutcome::Error);
    EXPECT_FALSE(registers[0].last_value.has_value());
    answer = [](uint8_t, const Request&) -> ClientResult {
        return Err{testing::client_error(ClientError::Kind::TimedOut, "Operation timed out")};
    };
    EXPECT_EQ(write("/modbus/status/1/block", "01"), WriteOutcome::Error);
    auto logs = LogCapture::get().take();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].message, "Modbus write failed");
    EXPECT_EQ(logs[0].detail, "id=1 path=r unit=5 reg=10 value=[9] err=IllegalDataAddress");
    EXPECT_EQ(logs[1].detail, "id=1 path=block unit=5 reg=10 coils=2 err=Operation timed out");
}

}  // namespace
}  // namespace tavik::modbus
