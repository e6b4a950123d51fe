#include "dali/model_port.hpp"

#include "statra/store.hpp"

namespace tavik::dali {

ModelPort statra_model_port() {
    ModelPort port;
    port.get = [](const std::string& path) -> std::optional<nlohmann::json> {
        auto value = statra::store_get(path);
        if (!value) return std::nullopt;
        return std::move(value).value();
    };
    port.set = [](const std::string& path, nlohmann::json value, bool force) {
        statra::normalize_numbers(value);
        (void)statra::store_set(path, std::move(value), force, statra::ChangeOrigin::dali());
    };
    return port;
}

}  // namespace tavik::dali
