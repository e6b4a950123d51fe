#include <cmath>

#include <gtest/gtest.h>

#include "gpio/adc.hpp"
#include "gpio/settings.hpp"

namespace tavik::gpio {
namespace {

using nlohmann::json;

TEST(KorvelSettings, DefaultsAndTypes) {
    auto none = korvel_settings(json());
    for (const auto& c : none.channels) {
        EXPECT_FALSE(c.input_enabled || c.pull_up || c.output_enabled || c.output_default_on || c.adc_enabled);
        EXPECT_EQ(c.multiplier, 1.0);
        EXPECT_EQ(c.threshold, 0.01);
        EXPECT_EQ(c.offset, 0.0);
        EXPECT_EQ(c.mode, AdcMode::Linear);
        EXPECT_EQ(c.beta, 3435);
    }
    EXPECT_FALSE(none.relay_enabled || none.relay_default_on);

    auto conf = json::parse(R"({
      "io1": {"input": {"enabled": true, "pullUp": true}, "output": {"enabled": true, "defaultOn": true},
              "adc": {"enabled": true, "multiplier": 2, "threshold": 0.5, "offset": -1.5, "mode": "ntc", "beta": 70000}},
      "io2": {"input": {"enabled": "true", "pullUp": 1}, "adc": {"mode": "NTC", "beta": 3950.0, "multiplier": "2"}},
      "io3": {"adc": {"beta": -5}},
      "io4": {"adc": {"beta": 3950}},
      "io5": [1, 2],
      "relay": {"enabled": true, "defaultOn": false}
    })");
    auto s = korvel_settings(conf);
    const auto& c1 = s.channels[0];
    EXPECT_TRUE(c1.input_enabled && c1.pull_up && c1.output_enabled && c1.output_default_on && c1.adc_enabled);
    EXPECT_EQ(c1.multiplier, 2.0);
    EXPECT_EQ(c1.threshold, 0.5);
    EXPECT_EQ(c1.offset, -1.5);
    EXPECT_EQ(c1.mode, AdcMode::Ntc);
    EXPECT_EQ(c1.beta, 4464);  // 70000 modulo 65536
    const auto& c2 = s.channels[1];
    EXPECT_FALSE(c2.input_enabled || c2.pull_up);
    EXPECT_EQ(c2.mode, AdcMode::Linear);  // the comparison with "ntc" is exact
    EXPECT_EQ(c2.beta, 3435);            // a float keeps the default
    EXPECT_EQ(c2.multiplier, 1.0);
    EXPECT_EQ(s.channels[2].beta, 3435);  // negative
    EXPECT_EQ(s.channels[3].beta, 3950);
    EXPECT_FALSE(s.channels[4].input_enabled);
    EXPECT_TRUE(s.relay_enabled);
    EXPECT_FALSE(s.relay_default_on);
}

TEST(AdcConversion, Values) {
    const double raw_5v = 5.0 / kVoltsPerCount;
    const double raw_10v = 10.0 / kVoltsPerCount;
    struct Case {
        const char* name;
        double raw;
        AdcMode mode;
        double multiplier, offset;
        double want;
    } cases[] = {
        {"linear 1000", 1000, AdcMode::Linear, 1, 0, 2.679199218},
        {"linear scaled", 1000, AdcMode::Linear, 2, 1, 2 * 2.679199218 + 1},
        {"ntc 5 V is 25 C", raw_5v, AdcMode::Ntc, 1, 0, 25.0},
        {"ntc full scale", raw_10v, AdcMode::Ntc, 1, 0, -273.15},
        {"ntc above full scale", raw_10v * 2, AdcMode::Ntc, 2, 3, 3 - 2 * 273.15},
        {"ntc zero", 0, AdcMode::Ntc, 1, 5, 5 - 273.15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(adc_value(c.raw, c.mode, c.multiplier, c.offset, 3435), c.want, 1e-9);
    }
}

TEST(AdcConversion, RawText) {
    EXPECT_EQ(parse_raw(" 1234\n"), 1234.0);
    EXPECT_EQ(parse_raw("1e3"), 1000.0);
    EXPECT_EQ(parse_raw("-2.5"), -2.5);
    EXPECT_TRUE(std::isinf(*parse_raw("inf")));
    for (const char* bad : {"", "  \n", "12a", "0x10", "abc", "1 2"}) EXPECT_FALSE(parse_raw(bad)) << bad;
}

}  // namespace
}  // namespace tavik::gpio
