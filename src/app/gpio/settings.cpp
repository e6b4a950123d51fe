#include "gpio/settings.hpp"

namespace tavik::gpio {

KorvelSettings korvel_settings(const nlohmann::json& conf) {
    const auto read = json::from_value_or_default<KorvelConf>(conf);
    const KorvelChannelConf* io[kChannels] = {&read.io1, &read.io2, &read.io3, &read.io4,
                                              &read.io5, &read.io6, &read.io7, &read.io8};
    KorvelSettings s;
    for (unsigned i = 0; i < kChannels; ++i) {
        const KorvelChannelConf& ch = *io[i];
        auto& c = s.channels[i];
        c.input_enabled = ch.input.enabled;
        c.pull_up = ch.input.pull_up;
        c.output_enabled = ch.output.enabled;
        c.output_default_on = ch.output.default_on;
        c.adc_enabled = ch.adc.enabled;
        c.multiplier = ch.adc.multiplier;
        c.threshold = ch.adc.threshold;
        c.offset = ch.adc.offset;
        c.mode = ch.adc.mode == "ntc" ? AdcMode::Ntc : AdcMode::Linear;
        c.beta = static_cast<uint16_t>(ch.adc.beta & 0xFFFFu);
    }
    s.relay_enabled = read.relay.enabled;
    s.relay_default_on = read.relay.default_on;
    return s;
}

}  // namespace tavik::gpio
