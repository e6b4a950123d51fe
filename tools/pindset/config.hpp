#pragma once
// Alias lookup: an alias name and a value word become the "set" request text
// for the GPIO daemon.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace pindset {

inline constexpr std::size_t kAliasFileMax = 65536;

std::optional<std::string> config_find_alias(const std::string& directory, const char* alias, const char* word);
std::optional<std::string> config_find_alias_file(int fd, const char* alias, const char* word);
std::optional<std::string> config_find_value(const std::string& gpio, const std::optional<std::string>& mode,
                                             const json_token* values, const char* word);
std::string config_json_dup(const json_token& token);

}  // namespace pindset
