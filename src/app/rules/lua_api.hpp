#pragma once
// The Lua C API as the linked library names it. The library is Lua built as
// C++, so that its errors unwind C++ frames; some builds of it export the API
// under C names (used through <lua.hpp>'s extern "C"), others under C++ names
// (the headers taken as they are). The build finds out which and defines
// TAVIK_LUA_CXX_NAMES for the second kind.
#ifdef TAVIK_LUA_CXX_NAMES
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#else
#include <lua.hpp>
#endif
