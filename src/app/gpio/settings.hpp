#pragma once
// The Korvel card's settings under "/io/conf". A missing key, or one of the
// wrong JSON type, takes its default; nothing here ever fails.
#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace tavik::gpio {

inline constexpr unsigned kChannels = 8;

enum class AdcMode : uint8_t { Linear, Ntc };

struct ChannelSettings {
    bool input_enabled = false;
    bool pull_up = false;
    bool output_enabled = false;
    bool output_default_on = false;
    bool adc_enabled = false;
    double multiplier = 1.0;
    double threshold = 0.01;
    double offset = 0.0;
    AdcMode mode = AdcMode::Linear;
    uint16_t beta = 3435;
};

struct KorvelSettings {
    std::array<ChannelSettings, kChannels> channels{};
    bool relay_enabled = false;
    bool relay_default_on = false;
};

// From the value of "/io/conf" (null or anything else when it is absent).
KorvelSettings korvel_settings(const nlohmann::json& conf);

// "/io/conf" as it is stored, before the mode and beta are interpreted.
struct KorvelInputConf {
    bool enabled = false;
    bool pull_up = false;
};
struct KorvelSwitchConf {  // an output or the relay
    bool enabled = false;
    bool default_on = false;
};
struct KorvelAdcConf {
    bool enabled = false;
    double multiplier = 1.0;
    double threshold = 0.01;
    double offset = 0.0;
    std::string mode;          // exactly "ntc" selects the thermistor conversion
    std::uint64_t beta = 3435;  // kept as its low 16 bits
};
struct KorvelChannelConf {
    KorvelInputConf input;
    KorvelSwitchConf output;
    KorvelAdcConf adc;
};
struct KorvelConf {
    KorvelChannelConf io1, io2, io3, io4, io5, io6, io7, io8;
    KorvelSwitchConf relay;
};

constexpr auto json_record(const KorvelInputConf*) {
    return json::record("KorvelInputConf", json::field<&KorvelInputConf::enabled>("enabled", json::kLenient),
                        json::field<&KorvelInputConf::pull_up>("pullUp", json::kLenient));
}
constexpr auto json_record(const KorvelSwitchConf*) {
    return json::record("KorvelSwitchConf", json::field<&KorvelSwitchConf::enabled>("enabled", json::kLenient),
                        json::field<&KorvelSwitchConf::default_on>("defaultOn", json::kLenient));
}
constexpr auto json_record(const KorvelAdcConf*) {
    using R = KorvelAdcConf;
    return json::record("KorvelAdcConf", json::field<&R::enabled>("enabled", json::kLenient),
                        json::field<&R::multiplier>("multiplier", json::kLenient),
                        json::field<&R::threshold>("threshold", json::kLenient),
                        json::field<&R::offset>("offset", json::kLenient),
                        json::field<&R::mode>("mode", json::kLenient), json::field<&R::beta>("beta", json::kLenient));
}
constexpr auto json_record(const KorvelChannelConf*) {
    using R = KorvelChannelConf;
    return json::record("KorvelChannelConf", json::field<&R::input>("input", json::kLenient),
                        json::field<&R::output>("output", json::kLenient), json::field<&R::adc>("adc", json::kLenient));
}
constexpr auto json_record(const KorvelConf*) {
    using R = KorvelConf;
    return json::record("KorvelConf", json::field<&R::io1>("io1", json::kLenient),
                        json::field<&R::io2>("io2", json::kLenient), json::field<&R::io3>("io3", json::kLenient),
                        json::field<&R::io4>("io4", json::kLenient), json::field<&R::io5>("io5", json::kLenient),
                        json::field<&R::io6>("io6", json::kLenient), json::field<&R::io7>("io7", json::kLenient),
                        json::field<&R::io8>("io8", json::kLenient), json::field<&R::relay>("relay", json::kLenient));
}

}  // namespace tavik::gpio
