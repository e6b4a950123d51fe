// "/mqtt/config" as JSON text: read as records, then normalised.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"
#include "mqtt/settings.hpp"

using namespace tavik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logger = install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{}));
    (void)logger;
    std::vector<char> copy(data, data + size);
    auto value = json::parse(std::string_view(copy.data(), copy.size()));
    if (!value) return 0;
    auto config = mqtt::read_mqtt_config(*value);
    if (!config) return 0;
    auto settings = mqtt::normalise_mqtt_settings(std::move(*config));
    for (const auto& p : settings.publish)
        if (trim_space(p.model_path).size() != p.model_path.size()) __builtin_trap();
    (void)mqtt::check_broker_usable(settings.broker);
    return 0;
}
