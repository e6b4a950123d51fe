#include "rules/if_then.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include <statra/value.hpp>

#include "common/console.hpp"
#include "persist/persist.hpp"
#include "rules/lua.hpp"
#include "rules/then_expr.hpp"

namespace tavik::rules {

namespace {

double as_double(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

void print_error(const std::string& text) { console_out(fmt::format("[rules if-then] Error: {}\n", text)); }

bool refused(const GuardedSetError& e) { return e.kind != GuardedSetError::Kind::Model; }

void action_set(std::uint64_t rule_id, std::size_t index, const ThenConfig& action) {
    if (!action.pointer) {
        console_out("[rules if-then] Error: Pointer is empty\n");
        return;
    }
    if (!action.value) return;
    const std::string& pointer = *action.pointer;
    Json value;
    if (action.value->is_string()) {
        auto outcome = eval_then_expression(action.value->get_ref<const std::string&>(), index);
        if (!outcome) {
            print_error(outcome.error());
            return;
        }
        if (outcome->conversion_failed && outcome->value.is_null()) {
            // Writing the empty result would delete the target.
            print_error(fmt::format("then[{}]: the value is not a number; nothing written", index));
            return;
        }
        value = std::move(outcome->value);
    } else {
        value = *action.value;
    }

    const std::uint32_t duration = action.switchback_duration_ms.value_or(0);
    if (duration == 0) {
        rule_write_value(rule_id, pointer, std::move(value), action.force_event);
        return;
    }

    SwitchbackTable& table = switchback_table();
    std::optional<chronel::TimerId> replaced;
    {
        // The value to restore is read and the new one written with the table
        // held, as the switch-back's own write is: one firing in between would
        // otherwise restore after the read, and the series would end on the value
        // it set rather than the one from before it.
        std::lock_guard lock(table.mu);
        auto before = statra::store_get(pointer);
        if (!before) return;  // nothing to switch back to
        auto written =
            persist_guarded_set(pointer, value, action.force_event, statra::ChangeOrigin::automation(), true);
        if (!written && refused(written.error())) {
            log_rules(rule_id, fmt::format("[rules] persist write refused: {}", written.error().message));
            return;
        }
        Json restore = std::move(*before);
        if (auto it = table.pending.find(pointer); it != table.pending.end()) {
            // A series of switch-backs returns to the value from before the first.
            replaced = it->second.timer_id;
            restore = std::move(it->second.saved);
            table.pending.erase(it);
        }
        auto state =
            std::make_shared<SwitchbackState>(SwitchbackState{restore, rule_id, pointer, action.force_event});
        const chronel::TimerId id =
            chronel::add_timer(duration < 10 ? 10 : duration, false, switchback_timer_fired, std::move(state));
        table.pending.insert_or_assign(pointer, Switchback{id, std::move(restore)});
    }
    // Outside the table's lock: the cancel waits for a callback of that timer
    // already running, and that callback takes the lock. Until then it finds a
    // newer timer in the table and leaves the path alone.
    if (replaced) chronel::cancel_timer(*replaced);
}

void action_toggle(std::uint64_t rule_id, const ThenConfig& action) {
    if (!action.pointer) {
        console_out("[rules if-then] Error: Pointer is empty\n");
        return;
    }
    auto current = statra::store_get(*action.pointer);
    if (!current || !current->is_boolean()) return;
    rule_write_value(rule_id, *action.pointer, !current->get<bool>(), false);
}

// The text of an "evalexpr" or "lua" action, or nothing after logging why.
const std::string* action_body(std::uint64_t rule_id, std::size_t index, const ThenConfig& action) {
    if (!action.value) {
        log_rules(rule_id, fmt::format("then[{}]: rule body is missing", index));
        return nullptr;
    }
    if (!action.value->is_string()) {
        log_rules(rule_id, fmt::format("then[{}]: rule body is not a string", index));
        return nullptr;
    }
    return &action.value->get_ref<const std::string&>();
}

void run_actions(std::uint64_t rule_id, const IfThenRule& rule, const std::string& path, const Json& new_value) {
    for (std::size_t i = 0; i < rule.then.size(); ++i) {
        const ThenConfig& action = rule.then[i];
        switch (action.op) {
            case ThenOp::Set: action_set(rule_id, i, action); break;
            case ThenOp::Toggle: action_toggle(rule_id, action); break;
            case ThenOp::EvalExpr:
                if (const std::string* text = action_body(rule_id, i, action)) {
                    auto outcome = eval_then_expression(*text, i);
                    if (!outcome) log_rules(rule_id, outcome.error());
                }
                break;
            case ThenOp::Lua:
                if (const std::string* text = action_body(rule_id, i, action))
                    run_lua_action(rule_id, i, *text, path, new_value);
                break;
        }
    }
}

bool same_optional(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (!a || !b) return !a && !b;
    return statra::exact_equal(*a, *b);
}

}  // namespace

bool condition_holds(IfOp op, const Json& actual, const std::optional<Json>& expected) {
    if (op == IfOp::Change) return true;
    if (!expected) return false;
    if (op == IfOp::Equal) {
        if (actual.is_number() && expected->is_number())
            return std::fabs(as_double(actual) - as_double(*expected)) < 1e-10;
        return statra::exact_equal(actual, *expected);
    }
    if (!actual.is_number() || !expected->is_number()) return false;
    const double a = as_double(actual), e = as_double(*expected);
    switch (op) {
        case IfOp::MoreEqual: return a >= e;
        case IfOp::More: return a > e;
        case IfOp::LessEqual: return a <= e;
        case IfOp::Less: return a < e;
        default: return false;
    }
}

void rule_write_value(std::uint64_t rule_id, const std::string& path, Json value, bool force) {
    auto r = persist_guarded_set(path, std::move(value), force, statra::ChangeOrigin::automation(), true);
    if (!r && refused(r.error()))
        log_rules(rule_id, fmt::format("[rules] persist write refused: {}", r.error().message));
}

void if_then_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                       const statra::ChangeOrigin&, const statra::Context& context) {
    auto ctx = context.as<IfThenContext>();
    if (!ctx) return;
    RuleTable& table = rule_table();
    std::lock_guard lock(table.mu);
    auto it = table.rules.find(ctx->rule_id);
    if (it == table.rules.end()) return;
    const auto* rule = std::get_if<IfThenRule>(&it->second.conf);
    if (!rule) return;
    if (!rule->ignore_last_value && (old_value.is_null() || old_value.is_object())) return;
    if (rule->check) {
        for (const auto& c : *rule->check) {
            auto v = statra::store_get(c.pointer);
            if (!v || !condition_holds(c.op, *v, c.value)) return;
        }
    }
    for (const auto& entry : rule->if_) {
        if (entry.pointer != path || !same_optional(entry.value, ctx->value)) continue;
        if (!condition_holds(entry.op, new_value, entry.value)) continue;
        run_actions(ctx->rule_id, *rule, path, new_value);
    }
}

SwitchbackTable& switchback_table() {
    static SwitchbackTable* table = new SwitchbackTable;  // outlives every timer
    return *table;
}

void switchback_timer_fired(chronel::TimerId id, const chronel::TimerContext& context) {
    if (!context) return;
    switchback_write(id, *std::static_pointer_cast<const SwitchbackState>(context));
}

void switchback_write(chronel::TimerId id, const SwitchbackState& state) {
    SwitchbackTable& table = switchback_table();
    // Held through the write (which does not wait for callbacks), so that a new
    // switch-back of the path reads the value restored here.
    std::lock_guard lock(table.mu);
    auto it = table.pending.find(state.pointer);
    // A timer cancelled while it was already firing must not undo a newer set.
    if (it == table.pending.end() || it->second.timer_id != id) return;
    table.pending.erase(it);
    auto r = persist_guarded_set(state.pointer, state.value, state.force, statra::ChangeOrigin::automation(), false);
    if (!r && refused(r.error()))
        log_rules(state.rule_id, fmt::format("[rules] persist write refused: {}", r.error().message));
}

}  // namespace tavik::rules
