#include "modbus_gateway/settings.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "modbus_gateway/gateway.hpp"

namespace tavik::modbus {
namespace {

using namespace std::chrono_literals;

TEST(GatewaySettings, RecordsWithDefaultsAndArrayForm) {
    auto v = json::parse(R"({"conf":[
        {"rtu":{"baudRate":9600,"port":"/dev/ttyS1"},"tcp":{"port":5020}},
        {"rtu":[19200,"/dev/ttyS2","even",2,7,300,0],"tcp":[null]},
        {"rtu":{"baudRate":9600,"port":"/dev/ttyS3","parity":null,"stopBits":3,"dataBits":9},"tcp":{}, "extra":1}]})");
    auto s = gateway_settings_from_json(*v);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s->conf.size(), 3u);
    const auto& a = s->conf[0];
    EXPECT_EQ(a.rtu.parity, serial::Parity::None);
    EXPECT_EQ(a.rtu.timeout, 1000u);
    EXPECT_EQ(a.rtu.polling_delay, 5u);
    EXPECT_EQ(a.tcp.port, 5020);
    const auto& b = s->conf[1];
    EXPECT_EQ(b.rtu.parity, serial::Parity::Even);
    EXPECT_EQ(b.rtu.timeout, 300u);
    EXPECT_EQ(b.rtu.polling_delay, 0u);
    EXPECT_FALSE(b.tcp.port.has_value());
    auto line = gateway_serial_settings(b.rtu);
    EXPECT_EQ(line.data_bits, 7);
    EXPECT_EQ(line.stop_bits, 2);
    auto odd = gateway_serial_settings(s->conf[2].rtu);
    EXPECT_EQ(odd.data_bits, 8);
    EXPECT_EQ(odd.stop_bits, 1);
    EXPECT_EQ(odd.parity, serial::Parity::None);
    EXPECT_FALSE(odd.hardware_flow_control);
}

TEST(GatewaySettings, RefusalsNameTheRecordOrTheField) {
    struct Bad {
        const char* json;
        const char* part;
    };
    const Bad cases[] = {
        {R"({})", "missing field `conf`"},
        {R"({"conf":[{"rtu":{"baudRate":9600,"port":"/dev/ttyS1"}}]})", "missing field `tcp`"},
        {R"({"conf":[{"tcp":{"port":1}}]})", "missing field `rtu`"},
        {R"({"conf":[{"rtu":{"port":"/dev/ttyS1"},"tcp":{}}]})", "missing field `baudRate`"},
        {R"({"conf":[{"rtu":{"baudRate":9600},"tcp":{}}]})", "missing field `port`"},
        {R"({"conf":[{"rtu":{"baudRate":9600,"port":"p"},"tcp":5}]})", "struct ModbusTcp"},
        {R"({"conf":[5]})", "struct ModbusTcpGatewayConfiguration"},
        {R"(5)", "struct ModbusTcpGatewayConfigurations"},
        {R"({"conf":[{"rtu":{"baudRate":9600,"port":"p","parity":"Even"},"tcp":{}}]})", "unknown variant `Even`"},
        {R"({"conf":[{"rtu":{"baudRate":9600,"port":"p"},"tcp":{"port":65536}}]})", "u16"},
    };
    for (const Bad& c : cases) {
        auto v = json::parse(c.json);
        ASSERT_TRUE(v.ok()) << c.json;
        auto s = gateway_settings_from_json(*v);
        ASSERT_FALSE(s.ok()) << c.json;
        EXPECT_NE(s.error().find(c.part), std::string::npos) << c.json << " -> " << s.error();
    }
}

TEST(GatewayGap, FromTheLineReadBack) {
    using serial::Parity;
    struct Case {
        serial::SerialReadBack line;
        uint64_t polling_ms;
        const char* shown;
    };
    const Case cases[] = {
        {{9600, 8, 1, Parity::None}, 5, "5ms"},
        {{9600, 8, 1, Parity::None}, 0, "3.281ms"},
        {{38400, 8, 1, Parity::None}, 0, "1.75ms"},
        {{19200, 8, 1, Parity::None}, 0, "1.64ms"},
        {{19201, 8, 1, Parity::None}, 0, "1.75ms"},
        {{9600, 8, 2, Parity::Even}, 0, "4.01ms"},  // 11 bits
        {{9600, 5, 1, Parity::None}, 0, "2.187ms"},  // 6 bits: read back as it is
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, 0, "3.281ms"},
        {{0, 8, 1, Parity::None}, 0, "3.281ms"},  // a rate of 0 counts as 9600
        {{1200, 8, 1, Parity::None}, 5, "26.25ms"},
        {{9600, 8, 1, Parity::None}, 1500, "1.5s"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_duration(gateway_gap(c.line, c.polling_ms)), c.shown) << c.shown;
    EXPECT_EQ(format_duration(750us), "750µs");
    EXPECT_EQ(format_duration(2s), "2s");
}

TEST(GatewayDescription, QuantityOnlyWhereTheRequestHasOne) {
    EXPECT_EQ(gateway_request_description(1, *make_write_multiple_registers(100, {1, 2, 3})),
              "unit=1 fc16 addr=100 cnt=3");
    EXPECT_EQ(gateway_request_description(7, make_write_single_coil(5, true)), "unit=7 fc05 addr=5");
    EXPECT_EQ(gateway_request_description(0, make_write_single_register(9, 1)), "unit=0 fc06 addr=9");
    EXPECT_EQ(gateway_request_description(255, *make_read_request(FunctionCode::ReadCoils, 0, 16)),
              "unit=255 fc01 addr=0 cnt=16");
    EXPECT_EQ(gateway_request_description(2, *make_write_multiple_coils(3, {true, false})), "unit=2 fc15 addr=3 cnt=2");
}

}  // namespace
}  // namespace tavik::modbus
