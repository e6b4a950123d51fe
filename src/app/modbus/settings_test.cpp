#include "modbus/settings.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavik::modbus {
namespace {

using nlohmann::json;

json rtu_entry(json extra = json::object()) {
    json e = {{"baudRate", 9600u}, {"port", "/dev/ttyS1"}, {"devices", json::array()}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

TEST(ModbusSettings, RtuDefaultsAndOddValues) {
    auto r = rtu_list_from_json(json::array({rtu_entry(),
                                             rtu_entry({{"parity", nullptr}, {"stopBits", 3u}, {"dataBits", 9u},
                                                        {"enabled", nullptr}}),
                                             rtu_entry({{"enabled", false}, {"parity", "even"}, {"stopBits", 2u},
                                                        {"dataBits", 7u}})}));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& a = r.value()[0];
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.polling_delay, 5u);
    EXPECT_EQ(a.response_timeout, 250u);
    EXPECT_EQ(a.tx_fifo_size, 512u);
    const auto& b = r.value()[1];
    EXPECT_TRUE(b.enabled);
    auto sb = rtu_serial_settings(b);
    EXPECT_EQ(sb.parity, serial::Parity::None);
    EXPECT_EQ(sb.stop_bits, 1);
    EXPECT_EQ(sb.data_bits, 8);
    EXPECT_FALSE(sb.hardware_flow_control);
    const auto& c = r.value()[2];
    EXPECT_FALSE(c.enabled);
    auto sc = rtu_serial_settings(c);
    EXPECT_EQ(sc.parity, serial::Parity::Even);
    EXPECT_EQ(sc.stop_bits, 2);
    EXPECT_EQ(sc.data_bits, 7);
}

TEST(ModbusSettings, TcpDefaults) {
    auto r = tcp_list_from_json(json::array({{{"ipAddress", "127.0.0.1"}, {"devices", json::array()}}}));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& t = r.value()[0];
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.port, 502);
    EXPECT_EQ(t.connect_timeout, 5000u);
    EXPECT_EQ(t.polling_delay, 5u);
    EXPECT_EQ(t.response_timeout, 1000u);
    EXPECT_EQ(t.tx_fifo_size, 512u);
}

TEST(ModbusSettings, ReaderMessagesSpoilTheWholeList) {
    struct Case {
        json list;
        std::string message;
    };
    const Case cases[] = {
        {json::array({rtu_entry(), rtu_entry({{"baudRate", 0u}})}),
         "invalid value: integer `0`, expected a baud rate greater than 0"},
        {json::array({json{{"port", "x"}, {"devices", json::array()}}}), "missing field `baudRate`"},
        {json::array({rtu_entry({{"parity", "Even"}})}),
         "unknown variant `Even`, expected one of `none`, `even`, `odd`"},
        {json::array({rtu_entry({{"devices", json::array({{{"id", 1u}, {"type", "m"}, {"address", 256u}}})}})}),
         "invalid value: integer `256`, expected u8"},
        {json::array({rtu_entry({{"devices", json::array({{{"id", -1}, {"type", "m"}, {"address", 1u}}})}})}),
         "invalid value: integer `-1`, expected u64"},
        {json::array({json::array({true, 9600u})}), "invalid length 2, expected struct ModbusRtu with 10 elements"},
        {json::object(), "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = rtu_list_from_json(c.list);
        ASSERT_FALSE(r.ok()) << c.list.dump();
        EXPECT_EQ(r.error(), c.message) << c.list.dump();
    }
}

TEST(ModbusSettings, DefinitionsReadInBothForms) {
    json defs = {{"meter",
                  {{"device", "Meter"},
                   {"registers",
                    json::array({{{"enabled", true},
                                  {"name", "power"},
                                  {"registerType", "holdingRegister"},
                                  {"registerAddress", 100u},
                                  {"dataType", "float"},
                                  {"byteOrder", "wordSwap"},
                                  {"multiplier", 0.1},
                                  {"pollFrequency", 1000u},
                                  {"writable", true}},
                                 json::array({false, "c", "coil", 3u, "hex", nullptr, nullptr, nullptr, nullptr,
                                              nullptr, true, nullptr, nullptr, 8u})})}}}};
    auto r = definitions_from_json(defs);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& regs = r.value().at("meter").registers;
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].register_type, RegisterType::HoldingRegister);
    EXPECT_EQ(regs[0].byte_order, ByteOrder::WordSwap);
    EXPECT_EQ(regs[0].multiplier, 0.1);
    EXPECT_EQ(regs[0].poll_frequency, 1000u);
    EXPECT_TRUE(regs[0].writable);
    EXPECT_FALSE(regs[0].read_once);
    EXPECT_EQ(regs[1].register_type, RegisterType::Coil);
    EXPECT_EQ(regs[1].byte_order, ByteOrder::BigEndian);
    EXPECT_TRUE(regs[1].read_once);
    EXPECT_EQ(regs[1].count, 8u);

    auto bad = definitions_from_json({{"m", {{"device", "x"}, {"registers", json::array({{{"enabled", true}}})}}}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "missing field `name`");
    auto notmap = definitions_from_json(json::array());
    ASSERT_FALSE(notmap.ok());
    EXPECT_EQ(notmap.error(), "invalid type: sequence, expected a map");
}

TEST(ModbusSettings, HexCountLimits) {
    struct Case {
        RegisterType type;
        DataType data;
        std::optional<uint16_t> count;
        const char* error;  // nullptr: passes
    };
    const Case cases[] = {
        {RegisterType::HoldingRegister, DataType::Hex, 123, nullptr},
        {RegisterType::InputRegister, DataType::Hex, 1, nullptr},
        {RegisterType::HoldingRegister, DataType::Hex, 124, "count=124 allowed=1..123"},
        {RegisterType::HoldingRegister, DataType::Hex, std::nullopt, "count=0 allowed=1..123"},
        {RegisterType::HoldingRegister, DataType::Hex, 0, "count=0 allowed=1..123"},
        {RegisterType::Coil, DataType::Hex, 1968, nullptr},
        {RegisterType::DiscreteInput, DataType::Hex, 1969, "count=1969 allowed=1..1968"},
        {RegisterType::HoldingRegister, DataType::UInt16, std::nullopt, nullptr},
        {RegisterType::HoldingRegister, DataType::UInt16, 500, nullptr},
    };
    for (const auto& c : cases) {
        ModbusDefinitionRegisterConf d;
        d.register_type = c.type;
        d.data_type = c.data;
        d.count = c.count;
        auto s = check_hex_count(d);
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
        } else {
            EXPECT_TRUE(s.ok()) << s.error();
        }
    }
}

TEST(ModbusSettings, PollFrequencyCheck) {
    EXPECT_TRUE(check_poll_frequency(std::nullopt, true).ok());
    EXPECT_TRUE(check_poll_frequency(0, false).ok());
    EXPECT_TRUE(check_poll_frequency(1000, false).ok());
    auto s = check_poll_frequency(std::nullopt, false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "pollFrequency is required unless readOnce is set");
}

TEST(ModbusSettings, Scaled) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        DataType type;
        std::optional<double> m, o, t;
        bool scaled;
    };
    const Case cases[] = {
        {DataType::UInt16, std::nullopt, std::nullopt, std::nullopt, false},
        {DataType::UInt16, 1.0, 0.0, 0.0, false},
        {DataType::UInt16, std::nullopt, std::nullopt, 0.5, true},
        {DataType::Int16, std::nullopt, 100.0, std::nullopt, true},
        {DataType::Float, 0.1, std::nullopt, std::nullopt, true},
        {DataType::UInt16, nan, std::nullopt, std::nullopt, true},
        {DataType::Hex, 2.0, 1.0, 1.0, false},
    };
    for (const auto& c : cases) {
        ModbusDefinitionRegisterConf d;
        d.data_type = c.type;
        d.multiplier = c.m;
        d.offset = c.o;
        d.threshold = c.t;
        EXPECT_EQ(is_scaled(d), c.scaled);
    }
}

TEST(ModbusSettings, RequestGap) {
    struct Case {
        uint32_t baud;
        uint8_t data_bits, stop_bits;
        serial::Parity parity;
        uint64_t polling_delay;
        int64_t gap_us;
    };
    const Case cases[] = {
        {9600, 8, 1, serial::Parity::None, 0, 3281},
        {9600, 8, 1, serial::Parity::None, 5, 5000},
        {19200, 8, 1, serial::Parity::None, 1, 1640},
        {38400, 8, 1, serial::Parity::None, 1, 1750},
        {19200, 5, 2, serial::Parity::Even, 0, 11 * 3500000 / 19200},
        {1200, 8, 1, serial::Parity::Odd, 5, 10 * 3500000 / 1200},
    };
    for (const auto& c : cases) {
        ModbusRtu bus;
        bus.baud_rate = c.baud;
        bus.data_bits = c.data_bits;
        bus.stop_bits = c.stop_bits;
        bus.parity = c.parity;
        bus.polling_delay = c.polling_delay;
        EXPECT_EQ(rtu_request_gap(bus).count(), c.gap_us) << c.baud;
    }
}

TEST(RtuTiming, CharacterBitsFromSettingsNumbers) {
    using serial::Parity;
    // 8N1 counts 9 bits, 8E1 10, 8N2 10, 7E1 9; 5 data bits count as 8 from settings.
    EXPECT_EQ(settings_character_bits(std::nullopt, std::nullopt, Parity::None), 9u);
    EXPECT_EQ(settings_character_bits(8, 1, Parity::Even), 10u);
    EXPECT_EQ(settings_character_bits(8, 2, Parity::None), 10u);
    EXPECT_EQ(settings_character_bits(7, 1, Parity::Odd), 9u);
    EXPECT_EQ(settings_character_bits(6, 3, Parity::None), 7u);
    EXPECT_EQ(settings_character_bits(5, 1, Parity::None), 9u);
    EXPECT_EQ(settings_character_bits(9, 1, Parity::None), 9u);
}

}  // namespace
}  // namespace tavik::modbus
