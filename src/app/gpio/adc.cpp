#include "gpio/adc.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "foundation/ascii.hpp"

namespace tavik::gpio {

double adc_value(double raw, AdcMode mode, double multiplier, double offset, uint16_t beta) {
    const double v = raw * kVoltsPerCount;
    if (mode == AdcMode::Linear) return v * multiplier + offset;
    const double c = v > kFullScale ? kFullScale : v;
    const double r = kFullScale / (kFullScale - c) - 1.0;
    const double t = 1.0 / (std::log(r) / static_cast<double>(beta) + kInvT25) - kKelvin;
    return offset + multiplier * t;
}

std::optional<double> parse_raw(std::string_view text) {
    const std::string_view trimmed = trim_ascii(text);
    if (trimmed.empty()) return std::nullopt;
    std::string s(trimmed);
    // Decimal forms only: strtod would also take hexadecimal and "infinity(...)" forms.
    for (char ch : s)
        if (ch == 'x' || ch == 'X' || ch == '(') return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

}  // namespace tavik::gpio
