#pragma once
// sys.http: checks a script's request table, takes an in-flight permit and
// hands the request to the HTTP task; the script never waits.
#include <functional>

#include "rules/lua_api.hpp"

#include "http_client/http_client.hpp"

namespace tavik::rules {

// Returns true once handed over; every refusal is a Lua error "sys.http: {}".
int sys_http(lua_State* L);

// Where a checked request goes: http_request_task unless a test replaces it.
using HttpHandover = std::function<void(http_client::HttpRequest, PermitGate::Permit)>;
void set_http_handover(HttpHandover handover);

}  // namespace tavik::rules
