#include "modbus/runtime.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "modbus/test_support.hpp"

namespace tavik::modbus {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::client_error;
using testing::judged;
using testing::FakeBusEnv;
using testing::LogCapture;

RegisterRuntime runtime(DataType type, RegisterType table = RegisterType::HoldingRegister,
                        std::optional<uint64_t> poll = 1000) {
    ModbusDefinitionRegisterConf d;
    d.enabled = true;
    d.name = "r";
    d.register_type = table;
    d.register_address = 10;
    d.data_type = type;
    d.poll_frequency = poll;
    return make_register_runtime(d, ModbusDevice{1, "m", 5});
}

Request read(FunctionCode f, uint16_t quantity) { return *make_read_request(f, 10, quantity); }

class Runtime : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::get().take(); }
    ReadOutcome feed(RegisterRuntime& rt, ClientResult r) {
        return modbus_read_result(r, rt, env.now(), env.env());
    }
    std::vector<json> values() const {
        std::vector<json> out;
        for (const auto& p : env.published()) out.push_back(p.value);
        return out;
    }
    FakeBusEnv env;
};

TEST_F(Runtime, DueTimes) {
    auto rt = runtime(DataType::UInt16);
    const Instant t0 = env.now();
    EXPECT_TRUE(register_is_due(t0, rt));
    EXPECT_FALSE(register_is_due(t0 + 1000ms, rt));  // strictly more than the interval
    EXPECT_TRUE(register_is_due(t0 + 1001ms, rt));
    EXPECT_EQ(rt.last_poll, t0 + 1001ms);

    // A timeout at second 100 defers the register past second 116.
    auto late = runtime(DataType::UInt16);
    env.advance(100s);
    ASSERT_TRUE(register_is_due(env.now(), late));
    feed(late, Err{client_error(ClientError::Kind::TimedOut, "Operation timed out")});
    EXPECT_FALSE(register_is_due(env.now() + 16s, late));  // last poll lies in the future until 115 s
    EXPECT_TRUE(register_is_due(env.now() + 16s + 1ms, late));

    auto never = runtime(DataType::UInt16, RegisterType::HoldingRegister, 0);
    EXPECT_FALSE(register_is_due(env.now(), never));

    auto once = runtime(DataType::UInt16, RegisterType::HoldingRegister, std::nullopt);
    once.definition.read_once = true;
    EXPECT_TRUE(register_is_due(env.now(), once));
    EXPECT_TRUE(register_is_due(env.now() + 1ms, once));  // every pass until it answers
    feed(once, testing::registers({1}));
    EXPECT_FALSE(register_is_due(env.now() + 1h, once));
    std::vector<RegisterRuntime> bus{once};
    null_bus_values(bus, env.env());
    EXPECT_TRUE(register_is_due(env.now(), bus[0]));
}

TEST_F(Runtime, FailureCountingClearsAndRepublishes) {
    auto rt = runtime(DataType::UInt16);
    feed(rt, Err{client_error(ClientError::Kind::Exception, "", 0x02)});  // never answered: cleared at once
    feed(rt, testing::registers({7}));
    for (int i = 0; i < 3; ++i) feed(rt, Err{client_error(ClientError::Kind::Exception, "", 0x02)});
    EXPECT_EQ(values(), (std::vector<json>{nullptr, 7u}));
    feed(rt, Err{client_error(ClientError::Kind::TimedOut, "Operation timed out")});  // fourth
    feed(rt, testing::registers({7}));
    feed(rt, testing::registers({7}));
    EXPECT_EQ(values(), (std::vector<json>{nullptr, 7u, nullptr, 7u}));
    for (const auto& p : env.published()) {
        EXPECT_EQ(p.device_id, 1u);
        EXPECT_EQ(p.name, "r");
    }
}

TEST_F(Runtime, ThresholdAgainstLastPublished) {
    auto rt = runtime(DataType::Float);
    rt.definition.threshold = 0.5;
    rt.scaled = is_scaled(rt.definition);
    ASSERT_TRUE(rt.scaled);
    auto words = [](float f) { return encode_register_value(RegisterValue(f), ByteOrder::BigEndian); };
    for (float f : {20.0f, 20.4f, 20.6f, 20.9f}) feed(rt, testing::registers(words(f)));
    const auto published = env.published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NEAR(published[0].value.get<double>(), 20.0, 1e-6);
    EXPECT_NEAR(published[1].value.get<double>(), 20.6, 1e-6);

    // Without a threshold every change publishes, an unchanged value does not.
    auto m = runtime(DataType::UInt16);
    m.definition.multiplier = 2.0;
    m.definition.offset = 1.0;
    m.scaled = true;
    env.fake.sets.clear();
    for (uint16_t w : {3, 3, 4}) feed(m, testing::registers({w}));
    EXPECT_EQ(values(), (std::vector<json>{7.0, 9.0}));
    EXPECT_TRUE(env.published()[0].value.is_number_float());
}

TEST_F(Runtime, NonFiniteScaledValueDoesNotStopPublishing) {
    auto rt = runtime(DataType::Float);
    rt.definition.multiplier = 2.0;
    rt.scaled = true;
    auto words = [](float f) { return encode_register_value(RegisterValue(f), ByteOrder::BigEndian); };
    feed(rt, testing::registers(words(std::numeric_limits<float>::quiet_NaN())));
    feed(rt, testing::registers(words(1.5f)));
    feed(rt, testing::registers(words(1.5f)));
    EXPECT_EQ(values(), (std::vector<json>{nullptr, 3.0}));
}

TEST_F(Runtime, OutcomesAndTheirLogLines) {
    struct Case {
        RegisterRuntime rt;
        ClientResult result;
        ReadOutcome outcome;
        std::string message;
        std::string detail;
        std::chrono::microseconds slept;
    };
    Case cases[] = {
        {runtime(DataType::UInt32), judged(read(FunctionCode::ReadHoldingRegisters, 2), {0x03, 0x02, 0x00, 0x07}),
         ReadOutcome::Continue, "Invalid response length",
         "id=1 path=r unit=5 fc=fc03 reg=10 expected=2 got=1 data=[7]", 0us},
        {runtime(DataType::UInt16, RegisterType::Coil), testing::bits({true}), ReadOutcome::Continue,
         "Unsupported data type for coil/discrete input", "id=1 path=r unit=5 type=UInt16", 0us},
        {runtime(DataType::Hex, RegisterType::DiscreteInput),
         judged(read(FunctionCode::ReadDiscreteInputs, 1), {0x02, 0x02, 0x01, 0x00}), ReadOutcome::Continue,
         "Invalid response length",
         "id=1 path=r unit=5 fc=fc02 reg=10 expected=1 got=16 data=[true, false, false, false, false, false, false, "
         "false, false, false, false, false, false, false, false, false]",
         0us},
        {runtime(DataType::UInt16, RegisterType::InputRegister),
         Err{client_error(ClientError::Kind::Exception, "", 0x02)}, ReadOutcome::Continue,
         "Modbus exception from device", "id=1 path=r unit=5 fc=fc04 reg=10 err=IllegalDataAddress", 0us},
        {runtime(DataType::UInt16), Err{client_error(ClientError::Kind::TimedOut, "Operation timed out")},
         ReadOutcome::Continue, "Timeout: no response from device",
         "id=1 path=r unit=5 fc=fc03 reg=10 err=Operation timed out", 0us},
        {runtime(DataType::UInt16),
         Err{client_error(ClientError::Kind::Io, "Broken pipe (os error 32)", 0, "BrokenPipe")},
         ReadOutcome::Reconnect, "Transport error while reading device",
         "id=1 path=r unit=5 fc=fc03 reg=10 err=Broken pipe (os error 32) kind=BrokenPipe", 0us},
        {runtime(DataType::Bool, RegisterType::Coil), Err{client_error(ClientError::Kind::Protocol, "bad CRC")},
         ReadOutcome::Reconnect, "Protocol error from device", "id=1 path=r unit=5 fc=fc01 reg=10 err=bad CRC", 1s},
    };
    for (auto& c : cases) {
        env.fake.sleeps.clear();
        EXPECT_EQ(feed(c.rt, c.result), c.outcome) << c.message;
        auto logs = LogCapture::get().take();
        ASSERT_EQ(logs.size(), 1u) << c.message;
        EXPECT_EQ(logs[0].source, LogSource::ModbusRtu);
        EXPECT_EQ(logs[0].message, c.message);
        EXPECT_EQ(logs[0].detail, c.detail);
        std::chrono::nanoseconds slept{0};
        for (auto s : env.fake.sleeps) slept += s;
        EXPECT_EQ(slept, c.slept) << c.message;
    }
    // A wrong length is an answer: it resets the failure count and keeps the value.
    auto rt = runtime(DataType::UInt32);
    feed(rt, testing::registers({0, 9}));
    feed(rt, Err{client_error(ClientError::Kind::Exception, "", 4)});
    feed(rt, judged(read(FunctionCode::ReadHoldingRegisters, 2), {0x03, 0x02, 0x00, 0x01}));
    EXPECT_EQ(rt.failures, 0);
    EXPECT_EQ(rt.last_value, RegisterValue(uint32_t{9}));
}

TEST_F(Runtime, BitsAndBlocksPublishTheirJsonForm) {
    auto coil = runtime(DataType::Bool, RegisterType::Coil);
    feed(coil, testing::bits({true}));
    auto block = runtime(DataType::Hex, RegisterType::Coil);
    block.definition.count = 3;
    feed(block, testing::bits({true, false, true}));
    auto regs = runtime(DataType::Hex);
    regs.definition.count = 2;
    feed(regs, testing::registers({0x00AB, 0x1F20}));
    auto neg = runtime(DataType::Int16);
    feed(neg, testing::registers({0xFFCE}));
    EXPECT_EQ(values(), (std::vector<json>{true, "101", "00AB1F20", -50}));
}

}  // namespace
}  // namespace tavik::modbus
