#pragma once
// Where the Lua engines plug into the rules: the start of a "lua" rule and
// the "lua" action of an if-then rule (rules/lua_engine.hpp has the engines).
#include <cstdint>
#include <optional>
#include <string>

#include "rules/rule_table.hpp"

namespace tavik::rules {

// Called by rules_start with the rule table locked. Reports its own failures.
void start_lua_rule(std::uint64_t id, const std::optional<std::string>& name, const LuaRule& rule);

// Runs the script of then[index] of rule `rule_id` with the event {path, value};
// called on the dispatcher thread with the rule table locked. Reports its own
// failures.
void run_lua_action(std::uint64_t rule_id, std::size_t index, const std::string& script, const std::string& path,
                    const Json& new_value);

}  // namespace tavik::rules
