#pragma once
// Follow, virtual and pulse-emitter rules.
#include <cstdint>
#include <string>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>

#include "rules/rule_table.hpp"

namespace tavik::rules {

void follow_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                      const statra::ChangeOrigin& origin, const statra::Context& context);
void virtual_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                       const statra::ChangeOrigin& origin, const statra::Context& context);
void virtual_set_on_change(const std::string& path, const Json& old_value, const Json& new_value,
                           const statra::ChangeOrigin& origin, const statra::Context& context);

// The period of a pulse emitter: its interval, at least 10 ms.
inline std::uint64_t pulse_period_ms(std::uint64_t interval) { return interval < 10 ? 10 : interval; }
// Timer callback of a pulse emitter; the context holds the rule id.
void pulse_tick(chronel::TimerId id, const chronel::TimerContext& context);

}  // namespace tavik::rules
