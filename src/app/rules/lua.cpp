// The engine behind these entry points lives in lua_engine.cpp.
#include "rules/lua.hpp"
