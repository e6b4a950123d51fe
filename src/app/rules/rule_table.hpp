#pragma once
// Automation rules: the settings under "/rules/conf", the process-wide rule
// table and the start-up that subscribes and schedules every enabled rule.
//
// Threads: rules_start runs once on the constructor's thread; the model
// callbacks of if-then, follow and virtual rules run on the model's dispatcher
// thread and hold the rule table's lock for their whole run; pulse emitters
// and switch-backs run on the timer thread and never take it.
// Lock order: rule table, then switch-back table (or a Lua engine's locks),
// then the timer library's lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace tavik::rules {

using Json = json::Value;

enum class IfOp { Equal, MoreEqual, More, LessEqual, Less, Change };
constexpr auto json_enum(const IfOp*) {
    return json::enumeration("equal", "moreEqual", "more", "lessEqual", "less", "change");
}

enum class ThenOp { Set, Toggle, EvalExpr, Lua };
constexpr auto json_enum(const ThenOp*) { return json::enumeration("set", "toggle", "evalexpr", "lua"); }

struct IfConfig {
    IfOp op = IfOp::Equal;
    std::string pointer;
    std::optional<Json> value;  // a JSON null reads as absent
};
constexpr auto json_record(const IfConfig*) {
    return json::record("IfConfig", json::field<&IfConfig::op>("op"), json::field<&IfConfig::pointer>("pointer"),
                        json::field<&IfConfig::value>("value"));
}

struct ThenConfig {
    ThenOp op = ThenOp::Set;
    std::optional<std::string> pointer;
    std::optional<Json> value;
    std::optional<std::uint32_t> switchback_duration_ms;
    bool force_event = false;
};
constexpr auto json_record(const ThenConfig*) {
    return json::record("ThenConfig", json::field<&ThenConfig::op>("op"),
                        json::field<&ThenConfig::pointer>("pointer"), json::field<&ThenConfig::value>("value"),
                        json::field<&ThenConfig::switchback_duration_ms>("switchbackDurationMs"),
                        json::field<&ThenConfig::force_event>("forceEvent", json::kNullDefault));
}

struct FollowConfig {
    std::string follow_path;
    std::string target_path;
};
constexpr auto json_record(const FollowConfig*) {
    return json::record("FollowConfig", json::field<&FollowConfig::follow_path>("followPath"),
                        json::field<&FollowConfig::target_path>("targetPath"));
}

struct VirtualConfig {
    std::string follow_path;
    std::string target_path;
};
constexpr auto json_record(const VirtualConfig*) {
    return json::record("VirtualConfig", json::field<&VirtualConfig::follow_path>("followPath"),
                        json::field<&VirtualConfig::target_path>("targetPath"));
}

struct IfThenRule {
    bool ignore_last_value = false;
    std::optional<std::vector<IfConfig>> check;
    std::vector<IfConfig> if_;
    std::vector<ThenConfig> then;
};
constexpr auto json_record(const IfThenRule*) {
    return json::record("IfThen", json::field<&IfThenRule::ignore_last_value>("ignoreLastValue", json::kNullDefault),
                        json::field<&IfThenRule::check>("check"), json::field<&IfThenRule::if_>("if"),
                        json::field<&IfThenRule::then>("then"));
}

struct FollowRule {
    std::vector<FollowConfig> items;
};
constexpr auto json_record(const FollowRule*) { return json::record("Follow", json::field<&FollowRule::items>("items")); }

struct VirtualRule {
    std::vector<VirtualConfig> items;
};
constexpr auto json_record(const VirtualRule*) {
    return json::record("Virtual", json::field<&VirtualRule::items>("items"));
}

struct PulseEmitterRule {
    std::uint64_t pulse_interval = 0;  // milliseconds
};
constexpr auto json_record(const PulseEmitterRule*) {
    return json::record("PulseEmitter", json::field<&PulseEmitterRule::pulse_interval>("pulseInterval"));
}

// Run by the Lua engine (rules/lua.hpp).
struct LuaRule {
    std::string script;
    bool slow = false;
    Json settings = Json::object();
};
constexpr auto json_record(const LuaRule*) {
    return json::record("Lua", json::field<&LuaRule::script>("script"),
                        json::field<&LuaRule::slow>("slow", json::kNullDefault),
                        json::field<&LuaRule::settings>("settings", json::kDefault));
}

struct RuleConfig : std::variant<IfThenRule, FollowRule, VirtualRule, PulseEmitterRule, LuaRule> {
    using variant::variant;
};
constexpr auto json_tagged(const RuleConfig*) {
    return json::tagged<RuleConfig>("RuleConfig", "type",
                                    {{"ifThen", "IfThen"},
                                     {"follow", "Follow"},
                                     {"virtual", "Virtual"},
                                     {"pulseEmitter", "PulseEmitter"},
                                     {"lua", "Lua"}});
}

struct Rule {
    bool enabled = false;
    std::uint32_t id = 0;
    std::optional<std::string> name;
    RuleConfig conf;
};
constexpr auto json_record(const Rule*) {
    return json::record("Rule", json::field<&Rule::enabled>("enabled"), json::field<&Rule::id>("id"),
                        json::field<&Rule::name>("name"), json::field<&Rule::conf>("conf"));
}

// Every rule read at start-up, disabled ones included, by id. Filled once by
// rules_start; callbacks look their rule up under `mu` on every event.
struct RuleTable {
    std::mutex mu;
    std::map<std::uint64_t, Rule> rules;
};
RuleTable& rule_table();

// Reads "/rules/conf" and starts every enabled rule. Fails only when the
// settings are not an array; single rules that do not read are logged and
// skipped.
Status rules_start();
// The same from a settings value (the model's, or a test's).
Status rules_start_from(const Json& conf);

// One log record of the rules source; control bytes of the message as %XX.
void log_rules(std::optional<std::uint64_t> rule_id, std::string message);

}  // namespace tavik::rules
