#pragma once
// sys.mail: checks a script's mail request on the script's thread and hands
// the send to the mail worker; the script never waits for the network.
#include "rules/lua_api.hpp"

namespace tavik::rules {

int lua_sys_mail(lua_State* L);

}  // namespace tavik::rules
