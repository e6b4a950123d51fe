#include "gpio/settings.hpp"

#include <string>

namespace tavik::gpio {
namespace {

const nlohmann::json kNull;

bool flag(const nlohmann::json& v, bool fallback = false) { return v.is_boolean() ? v.get<bool>() : fallback; }

double number(const nlohmann::json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; }

// A non-negative integer keeps its low 16 bits; a float or a negative number
// keeps the default.
uint16_t beta(const nlohmann::json& v, uint16_t fallback) {
    if (!v.is_number_unsigned()) return fallback;
    return static_cast<uint16_t>(v.get<uint64_t>() & 0xFFFFu);
}

}  // namespace

const nlohmann::json& member_at(const nlohmann::json& root, std::initializer_list<const char*> path) {
    const nlohmann::json* at = &root;
    for (const char* key : path) {
        if (!at->is_object()) return kNull;
        auto it = at->find(key);
        if (it == at->end()) return kNull;
        at = &*it;
    }
    return *at;
}

KorvelSettings korvel_settings(const nlohmann::json& conf) {
    KorvelSettings s;
    for (unsigned i = 0; i < kChannels; ++i) {
        const std::string io = "io" + std::to_string(i + 1);
        auto& c = s.channels[i];
        const auto& ch = member_at(conf, {io.c_str()});
        c.input_enabled = flag(member_at(ch, {"input", "enabled"}));
        c.pull_up = flag(member_at(ch, {"input", "pullUp"}));
        c.output_enabled = flag(member_at(ch, {"output", "enabled"}));
        c.output_default_on = flag(member_at(ch, {"output", "defaultOn"}));
        c.adc_enabled = flag(member_at(ch, {"adc", "enabled"}));
        c.multiplier = number(member_at(ch, {"adc", "multiplier"}), 1.0);
        c.threshold = number(member_at(ch, {"adc", "threshold"}), 0.01);
        c.offset = number(member_at(ch, {"adc", "offset"}), 0.0);
        const auto& mode = member_at(ch, {"adc", "mode"});
        c.mode = mode.is_string() && mode.get_ref<const std::string&>() == "ntc" ? AdcMode::Ntc : AdcMode::Linear;
        c.beta = beta(member_at(ch, {"adc", "beta"}), 3435);
    }
    s.relay_enabled = flag(member_at(conf, {"relay", "enabled"}));
    s.relay_default_on = flag(member_at(conf, {"relay", "defaultOn"}));
    return s;
}

}  // namespace tavik::gpio
