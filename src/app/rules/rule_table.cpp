/*
 * Turns the settings under "/rules/conf" into running rules. Loading parses each element into the
 * process-wide table under its lock, drops ids that occur twice, and then hooks up the enabled
 * rules: model subscriptions, a repeating timer or the Lua starter. Model and timer callbacks get
 * a rule id rather than the rule itself, so ids must be unique and the table must outlive the
 * callbacks. Elements that do not parse are logged and do not stop the others.
 */
#include "rules/rule_table.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "loggers/logger.hpp"
#include "rules/follow.hpp"
#include "rules/if_then.hpp"
#include "rules/lua.hpp"

namespace tavik::rules {

RuleTable& rule_table() {
    static RuleTable* table = new RuleTable;  // lives until the process ends, like its callbacks
    return *table;
}

namespace {
// Control bytes as %XX: the texts logged here carry what scripts wrote (error
// texts, URLs), which must neither break a console line nor forge one.
std::string encode_control_bytes(std::string text) {
    // Texts without control bytes come back unchanged. The bytes are read as unsigned, so UTF-8
    // bytes from 0x80 up are not taken for negative values below 0x20. A newline becomes %0A.
    if (std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; })) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}
}  // namespace

void log_rules(std::optional<std::uint64_t> rule_id, std::string message) {
    LogRecord record = LogRecord::make(LogSource::Rules, encode_control_bytes(std::move(message)));
    record.id = rule_id;
    global_logger()->log(record);
}

namespace {

// The rule id a broken element still tells: an object whose "id" is a
// non-negative integer.
std::optional<std::uint64_t> id_hint(const Json& element) {
    // Read as 64 bits, wider than Rule::id, so an id such as 4294967296, which fails to parse as a
    // rule, can still be named in the log.
    if (!element.is_object()) return std::nullopt;
    auto it = element.find("id");
    if (it == element.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

void start_one(std::uint64_t id, const Rule& rule) {
    // RuleConfig derives from std::variant; the cast at the end hands std::visit the plain base.
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, IfThenRule>) {
                // One subscription per entry, each carrying its own expected value, so two entries
                // on one path give two callbacks.
                for (const auto& entry : body.if_)
                    statra::store_subscribe(entry.pointer, if_then_on_change,
                                            std::make_shared<IfThenContext>(IfThenContext{entry.value, id}));
            } else if constexpr (std::is_same_v<T, FollowRule>) {
                for (const auto& item : body.items)
                    statra::store_subscribe(item.follow_path, follow_on_change, std::make_shared<std::uint64_t>(id));
            } else if constexpr (std::is_same_v<T, VirtualRule>) {
                // Both directions are subscribed: a change of the followed path goes to the
                // target, and a change of the target goes back.
                for (const auto& item : body.items) {
                    statra::store_subscribe(item.follow_path, virtual_on_change, std::make_shared<std::uint64_t>(id));
                    statra::store_subscribe(item.target_path, virtual_set_on_change,
                                            std::make_shared<std::uint64_t>(id));
                }
            } else if constexpr (std::is_same_v<T, PulseEmitterRule>) {
                (void)chronel::add_timer(pulse_period_ms(body.pulse_interval), true, pulse_tick,
                                         std::make_shared<std::uint64_t>(id));
            } else {
                start_lua_rule(id, rule.name, body);
            }
        },
        static_cast<const RuleConfig::variant&>(rule.conf));
}

}  // namespace

Status rules_start_from(const Json& conf) {
    if (!conf.is_array())
        return err(fmt::format("Expected an array of rule objects: {}",
                               json::msg_invalid_type(json::describe(conf), json::Expected{"a sequence"})));

    RuleTable& table = rule_table();
    // Held until the last rule is started, so a callback that takes this lock waits and finds the
    // table complete.
    std::lock_guard lock(table.mu);
    std::set<std::uint64_t> seen;
    std::vector<std::uint64_t> duplicated;
    for (std::size_t index = 0; index < conf.size(); ++index) {
        const Json& element = conf[index];
        // Taken from the raw element, because a failed parse leaves no Rule to ask for its id.
        const auto hint = id_hint(element);
        auto rule = json::from_value<Rule>(element);
        if (!rule) {
            if (hint)
                log_rules(hint, fmt::format("[rules] Failed to deserialize rule: {}", rule.error()));
            else
                log_rules(std::nullopt,
                          fmt::format("[rules] index[{}]: Failed to deserialize rule: {}", index, rule.error()));
            continue;
        }
        const std::uint64_t id = rule->id;
        // An id is noted once however many copies follow. Elements that failed to parse do not
        // count as copies.
        if (!seen.insert(id).second && std::find(duplicated.begin(), duplicated.end(), id) == duplicated.end())
            duplicated.push_back(id);
        table.rules.insert_or_assign(id, std::move(*rule));
    }
    for (std::uint64_t id : duplicated) {
        table.rules.erase(id);
        log_rules(id, "[rules] two rules share this id; neither is started");
    }
    // Disabled rules stay in the table but get no subscription or timer.
    for (const auto& [id, rule] : table.rules) {
        if (!rule.enabled || !seen.count(id)) continue;  // seen: started by this call, not an earlier one
        start_one(id, rule);
    }
    return {};
}

Status rules_start() {
    auto conf = statra::store_get("/rules/conf");
    if (!conf) return {};  // no settings: no rule runs
    return rules_start_from(*conf);
}

}  // namespace tavik::rules
