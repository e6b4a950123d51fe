# Lua engines: sys.get/sys.set per call, model change to Lua callback latency
# beside the bare subscribe round trip, heap of an engine with 50 rules.
tavik_bench(NAME lua_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lua_bench.cpp
  DEPS tavik_rules statra fmt::fmt PkgConfig::LUA_CXX)
