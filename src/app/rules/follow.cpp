#include "rules/follow.hpp"

#include <fmt/format.h>

#include <statra/secrets.hpp>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "rules/if_then.hpp"

namespace tavik::rules {

namespace {

enum class Direction { Follow, Virtual, VirtualSet };

void mirror(Direction dir, const std::string& path, const Json& old_value, const Json& new_value,
            const statra::Context& context) {
    auto id = context.as<std::uint64_t>();
    if (!id) return;
    RuleTable& table = rule_table();
    std::lock_guard lock(table.mu);
    auto it = table.rules.find(*id);
    if (it == table.rules.end()) return;
    static constexpr const char* tags[] = {"[rules follow]", "[rules virtual]", "[rules virtual set]"};
    console_out(fmt::format("{} cb id: {}, p:{}, old val: {}, val:{}\n", tags[static_cast<int>(dir)], *id, path,
                            statra::dump_masked_at(path, old_value), statra::dump_masked_at(path, new_value)));
    if (dir == Direction::Follow) {
        const auto* rule = std::get_if<FollowRule>(&it->second.conf);
        if (!rule) return;
        for (const auto& item : rule->items)
            if (item.follow_path == path) rule_write_value(*id, item.target_path, new_value, false);
        return;
    }
    const auto* rule = std::get_if<VirtualRule>(&it->second.conf);
    if (!rule) return;
    for (const auto& item : rule->items) {
        if (dir == Direction::Virtual && item.follow_path == path)
            rule_write_value(*id, item.target_path, new_value, false);
        else if (dir == Direction::VirtualSet && item.target_path == path)
            rule_write_value(*id, item.follow_path, new_value, false);
    }
}

}  // namespace

void follow_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                      const statra::ChangeOrigin&, const statra::Context& context) {
    mirror(Direction::Follow, path, old_value, new_value, context);
}

void virtual_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                       const statra::ChangeOrigin&, const statra::Context& context) {
    mirror(Direction::Virtual, path, old_value, new_value, context);
}

void virtual_set_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                           const statra::ChangeOrigin&, const statra::Context& context) {
    mirror(Direction::VirtualSet, path, old_value, new_value, context);
}

void pulse_tick(chronel::TimerId, const chronel::TimerContext& context) {
    if (!context) return;
    const std::uint64_t id = *std::static_pointer_cast<const std::uint64_t>(context);
    // No time is no emit: 1970 would be a time the clock never showed (the
    // clock helper has said why once).
    const auto now = read_wall_clock();
    if (!now || now->tv_sec < 0) return;
    (void)statra::store_set(fmt::format("/rules/status/{}/lastEmit", id), Json(timespec_to_ms(*now)), false,
                            statra::ChangeOrigin::automation());
}

}  // namespace tavik::rules
