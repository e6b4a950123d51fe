#include "rules/lua.hpp"

#include <fmt/format.h>

namespace tavik::rules {

namespace {
constexpr const char* kNoEngine = "Lua scripting is not available in this build";
}

void start_lua_rule(std::uint64_t id, const std::optional<std::string>&, const LuaRule&) {
    log_rules(id, fmt::format("[rules] lua rule init failed: {}", kNoEngine));
}

void run_lua_action(std::uint64_t rule_id, std::size_t index, const std::string&, const std::string&, const Json&) {
    log_rules(rule_id, fmt::format("then[{}]: {}", index, kNoEngine));
}

}  // namespace tavik::rules
