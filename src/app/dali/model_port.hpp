#pragma once
// How the DALI code reads and writes the model. Production goes through the
// model library with the origin Dali; unit tests pass a map.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavik::dali {

struct ModelPort {
    // The value at a path; nothing when the path cannot be read (any model error).
    std::function<std::optional<nlohmann::json>(const std::string& path)> get;
    // A waiting write with the origin Dali; failures are not reported.
    std::function<void(const std::string& path, nlohmann::json value, bool force)> set;
};

ModelPort statra_model_port();

}  // namespace tavik::dali
