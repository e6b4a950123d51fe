tavik_fuzz(NAME fuzz_sys_http SOURCES fuzz_sys_http.cpp DEPS tavik_rules_http tavik_http_client PkgConfig::LUA_CXX)
