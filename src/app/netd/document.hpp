#pragma once
// The network daemon's settings document: built from normalised settings,
// read back into settings. Pure functions; the routes do the file work.
#include <optional>
#include <string>

#include "json/json.hpp"
#include "netd/settings.hpp"

namespace tavik::netd {

// Takes settings that went through normalize_netd_settings.
json::Value build_netd_document(const NetdSettings& settings);
json::Value ping_to_json(const PingSettings& ping);
// Any shape gives settings; missing or mistyped parts keep their defaults.
NetdSettings netd_from_document(const json::Value& document);
std::optional<PingSettings> ping_from_document(const json::Value* value);
// The file text: pretty JSON, keys sorted, no newline after the last brace.
std::string netd_file_text(const json::Value& document);

}  // namespace tavik::netd
