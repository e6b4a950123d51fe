#pragma once
// sys.http: checks a script's request table, takes an in-flight permit and
// hands the request to the HTTP task; the script never waits.
#include <cstdint>
#include <functional>
#include <optional>

#include "rules/lua_api.hpp"

#include "http_client/http_client.hpp"

namespace tavik::rules {

// Returns true once handed over; every refusal is a Lua error "sys.http: {}".
int sys_http(lua_State* L);

// Where a checked request goes: http_request_task unless a test replaces it.
using HttpHandover = std::function<void(http_client::HttpRequest, http_client::InFlightGate::Permit)>;
void set_http_handover(HttpHandover handover);

// The rule whose run is in progress on L, as the engine that owns L tells it:
// sys.http takes its permit in that rule's name. Without one every call
// counts as made outside any rule.
using RunningRule = std::optional<std::uint64_t> (*)(lua_State* L);
void set_running_rule(RunningRule running_rule);

}  // namespace tavik::rules
