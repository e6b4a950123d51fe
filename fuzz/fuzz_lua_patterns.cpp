// Lua patterns from scripts: the guarded string.find, match, gmatch and gsub
// must give exactly what the stock functions give (values or error text) for
// any subject and pattern, and must count their work. Input: one byte picking
// the function, one byte with the subject's length, the subject, the pattern.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rules/lua_library.hpp"

namespace {

// Work allowed to one guarded call; past it the call is stopped and the stock
// function (same backtracking) is not asked, as it could run for ages.
constexpr std::size_t kBudget = 200000;
std::size_t g_spent = 0;

void charge(lua_State* L, std::size_t units) {
    g_spent += units;
    if (g_spent > kBudget) luaL_error(L, "budget spent");
}
void never_stopped(lua_State*) {}

lua_State* new_state(bool guarded) {
    lua_State* L = luaL_newstate();
    *static_cast<void**>(lua_getextraspace(L)) = nullptr;
    luaL_openlibs(L);
    if (guarded) {
        lua_pushcfunction(L, [](lua_State* S) {
            tavik::rules::lua_guard_library(S, tavik::rules::LuaWorkMeter{charge, never_stopped, nullptr});
            return 0;
        });
        lua_call(L, 0, 0);
    }
    return L;
}

// Calls string.<fn>(subject, pattern, extra...) and describes every result;
// gmatch results are all iterations, joined.
std::vector<std::string> run(lua_State* L, int op, const std::string& subject, const std::string& pattern) {
    static const char* const kChunks[] = {
        "local s, p = ... return string.find(s, p)",
        "local s, p = ... return string.find(s, p, -3)",
        "local s, p = ... return string.match(s, p)",
        "local s, p = ... return string.match(s, p, 2)",
        "local s, p = ... local r = {} for a, b in string.gmatch(s, p) do r[#r + 1] = tostring(a) .. ',' .. "
        "tostring(b) if #r > 64 then break end end return table.concat(r, ';')",
        "local s, p = ... return string.gsub(s, p, '<%0>')",
        "local s, p = ... return string.gsub(s, p, '%1%%', 3)",
        "local s, p = ... return string.gsub(s, p, function(a, b) return b and a end)",
        "local s, p = ... return string.gsub(s, p, {a = 'A', [1] = 'one'})",
        "local s, p = ... return string.find(s, p, 1, true)",
    };
    constexpr int kOps = sizeof(kChunks) / sizeof(kChunks[0]);
    const char* chunk = kChunks[op % kOps];
    std::vector<std::string> out;
    const int top = lua_gettop(L);
    if (luaL_loadstring(L, chunk) != LUA_OK) __builtin_trap();
    lua_pushlstring(L, subject.data(), subject.size());
    lua_pushlstring(L, pattern.data(), pattern.size());
    if (lua_pcall(L, 2, LUA_MULTRET, 0) != LUA_OK) {
        out.push_back(std::string("error: ") + lua_tostring(L, -1));
    } else {
        for (int i = top + 1; i <= lua_gettop(L); ++i) {
            std::size_t n = 0;
            const char* s = luaL_tolstring(L, i, &n);
            out.push_back(std::string(luaL_typename(L, i)) + ":" + std::string(s, n));
            lua_pop(L, 1);
        }
    }
    lua_settop(L, top);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static lua_State* stock = new_state(false);
    static lua_State* guarded = new_state(true);
    if (size < 2) return 0;
    const int op = data[0];
    const std::size_t subject_len = std::min<std::size_t>(data[1], size - 2);
    const std::string subject(reinterpret_cast<const char*>(data + 2), subject_len);
    const std::string pattern(reinterpret_cast<const char*>(data + 2 + subject_len), size - 2 - subject_len);
    if (subject.size() > 256 || pattern.size() > 256) return 0;
    g_spent = 0;
    const auto ours = run(guarded, op, subject, pattern);
    if (g_spent > kBudget) return 0;
    const auto theirs = run(stock, op, subject, pattern);
    if (ours != theirs) __builtin_trap();
    lua_gc(stock, LUA_GCCOLLECT, 0);
    lua_gc(guarded, LUA_GCCOLLECT, 0);
    return 0;
}
