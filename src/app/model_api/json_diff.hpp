#pragma once
// The change list of a patch, computed along the request body rather than the
// whole model, so that it names only the places the request addressed.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit_log/audit_log.hpp"

namespace tavik {

std::vector<ModelDiffEntry> json_diff(const std::string& pointer, const nlohmann::json& old_value,
                                      const nlohmann::json& new_value, const nlohmann::json& body);

}  // namespace tavik
