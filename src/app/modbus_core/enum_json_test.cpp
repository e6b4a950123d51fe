#include <gtest/gtest.h>

#include "modbus_core/enum_json.hpp"
#include "serial/serial_port.hpp"

using namespace tavik::modbus;
using nlohmann::json;

TEST(EnumJson, StringAndSingleKeyObjectForms) {
    auto a = register_type_from_json("coil");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, RegisterType::Coil);
    auto b = byte_order_from_json(json::parse(R"({"wordSwap": null})"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, ByteOrder::WordSwap);
    auto c = data_type_from_json("int64");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, DataType::Int64);
    // The serial layer's parity spellings read the same way.
    auto p = enum_index_from_json("odd", tavik::serial::parity_spellings);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(static_cast<tavik::serial::Parity>(*p), tavik::serial::Parity::Odd);
}

TEST(EnumJson, RefusalsCarryTheReadersMessages) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case register_types[] = {
        {R"("Coil")", "unknown variant `Coil`, expected one of `discreteInput`, `coil`, `inputRegister`, `holdingRegister`"},
        {R"("holding_register")", "unknown variant `holding_register`, expected one of `discreteInput`, `coil`, `inputRegister`, `holdingRegister`"},
        {R"(" coil")", "unknown variant ` coil`, expected one of `discreteInput`, `coil`, `inputRegister`, `holdingRegister`"},
        {R"({"Coil": null})", "unknown variant `Coil`, expected one of `discreteInput`, `coil`, `inputRegister`, `holdingRegister`"},
        {R"({"coil": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"coil": null, "inputRegister": null})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"-5", "invalid type: integer `-5`, expected string or map"},
        {"1.5", "invalid type: floating point `1.5`, expected string or map"},
        {"2.0", "invalid type: floating point `2.0`, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"null", "invalid type: unit value, expected string or map"},
        {R"(["coil"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : register_types) {
        auto r = register_type_from_json(json::parse(c.json));
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.message) << c.json;
    }
    auto parity = enum_index_from_json("None", tavik::serial::parity_spellings);
    ASSERT_FALSE(parity.ok());
    EXPECT_EQ(parity.error(), "unknown variant `None`, expected one of `none`, `even`, `odd`");

    // Lists of one and two spellings read as the reader writes them.
    const std::string_view two[] = {"inputRegister", "holdingRegister"};
    auto only_two = enum_index_from_json("coil", two);
    ASSERT_FALSE(only_two.ok());
    EXPECT_EQ(only_two.error(), "unknown variant `coil`, expected `inputRegister` or `holdingRegister`");
    const std::string_view one[] = {"rtu"};
    EXPECT_EQ(unknown_variant_message("tcp", one), "unknown variant `tcp`, expected `rtu`");
    auto second = enum_index_from_json("holdingRegister", two);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 1u);
}
