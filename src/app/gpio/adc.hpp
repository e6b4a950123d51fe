#pragma once
// Converting a raw ADC108S102 reading (pure).
#include <optional>
#include <string_view>

#include "gpio/settings.hpp"

namespace tavik::gpio {

inline constexpr double kVoltsPerCount = 0.002679199218;
inline constexpr double kFullScale = 10.0;  // supply of the thermistor divider, volts
inline constexpr double kInvT25 = 0.0033540164346805303;  // 1 / 298.15 K
inline constexpr double kKelvin = 273.15;

// The channel's value from a raw count: linear volts scaled, or the NTC
// thermistor's temperature in degrees Celsius scaled.
double adc_value(double raw, AdcMode mode, double multiplier, double offset, uint16_t beta);

// The value file's text, white space trimmed, as a double ("inf", "NaN" and
// exponents allowed); nothing for anything else.
std::optional<double> parse_raw(std::string_view text);

}  // namespace tavik::gpio
