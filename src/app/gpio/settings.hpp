#pragma once
// The Korvel card's settings under "/io/conf". A missing key, or one of the
// wrong JSON type, takes its default; nothing here ever fails.
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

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

// The value at a "/"-separated path of object members below root; null when a
// member is missing or something on the way is not an object.
const nlohmann::json& member_at(const nlohmann::json& root, std::initializer_list<const char*> path);

}  // namespace tavik::gpio
