#pragma once
// If-then rules: the model callback, the condition test, the four action kinds,
// switch-backs, and the write every rule uses.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "rules/rule_table.hpp"

namespace tavik::rules {

// Context of one `if` entry's subscription.
struct IfThenContext {
    std::optional<Json> value;
    std::uint64_t rule_id = 0;
};

bool condition_holds(IfOp op, const Json& actual, const std::optional<Json>& expected);

void if_then_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                       const statra::ChangeOrigin& origin, const statra::Context& context);

// A rule's model write: the persist guard, origin Automation; a refusal is
// recorded and logged, any other failure ignored.
void rule_write_value(std::uint64_t rule_id, const std::string& path, Json value, bool force);

// Pending switch-backs, at most one per target path across all rules.
struct Switchback {
    chronel::TimerId timer_id = 0;
    Json saved;
};
struct SwitchbackTable {
    std::mutex mu;
    std::map<std::string, Switchback> pending;
};
SwitchbackTable& switchback_table();

struct SwitchbackState {
    Json value;
    std::uint64_t rule_id = 0;
    std::string pointer;
    bool force = false;
};

// Timer callback of a switch-back; restores only while it is still the
// pending one for its path.
void switchback_timer_fired(chronel::TimerId id, const chronel::TimerContext& context);
void switchback_write(chronel::TimerId id, const SwitchbackState& state);

}  // namespace tavik::rules
