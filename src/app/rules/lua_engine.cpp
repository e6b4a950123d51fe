#include "rules/lua_engine.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include <chronel/chronel.hpp>

#include "common/console.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"
#include "persist/persist.hpp"
#include "rules/lua_http.hpp"
#include "rules/lua_library.hpp"
#include "rules/lua_mail.hpp"

namespace tavik::rules {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- text

std::string truncate_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "\xE2\x80\xA6";
    return out;
}

namespace {

LuaEngine* engine_of(lua_State* L) { return *static_cast<LuaEngine**>(lua_getextraspace(L)); }

// The innermost run in progress names the rule.
std::optional<std::uint64_t> running_rule(lua_State* L) {
    const LuaEngine* engine = engine_of(L);
    if (!engine || !engine->guard) return std::nullopt;
    return engine->guard->rule_id;
}

// Lua errors are C++ exceptions of the interpreter's own type and pass
// through; anything else a C++ step throws becomes a Lua error here, because
// the interpreter would swallow a foreign exception without its message.
template <int (*F)(lua_State*)>
int guarded(lua_State* L) {
    std::string message;
    try {
        return F(L);
    } catch (const std::exception& e) {
        message = e.what();
    }
    return luaL_error(L, "%s", message.c_str());
}

std::string error_text(lua_State* L, int idx) {
    if (const char* s = lua_tostring(L, idx)) return s;
    return fmt::format("(error object is a {} value)", luaL_typename(L, idx));
}

// Runs body inside a protected call, so that a Lua error raised by any step
// (memory cap included) comes back as a text instead of ending the process.
struct Protected {
    const std::function<void(lua_State*)>* body;
};
int protected_trampoline(lua_State* L) {
    auto* p = static_cast<Protected*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    (*p->body)(L);
    return 0;
}

Status run_protected(lua_State* L, const std::function<void(lua_State*)>& body) {
    Protected p{&body};
    const int top = lua_gettop(L);
    lua_pushcfunction(L, guarded<protected_trampoline>);
    lua_pushlightuserdata(L, &p);
    const int rc = lua_pcall(L, 1, 0, 0);
    Status result;
    if (rc != LUA_OK) result = err(error_text(L, -1));
    lua_settop(L, top);
    return result;
}

// ---------------------------------------------------------------- memory

void watch_allocations(LuaEngine& engine, std::size_t bytes);

void* capped_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* engine = static_cast<LuaEngine*>(ud);
    const std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        engine->mem_used -= old;
        return nullptr;
    }
    if (nsize > old) watch_allocations(*engine, nsize - old);
    if (nsize > old && engine->mem_used - old + nsize > engine->mem_limit) {
        engine->mem_refused = true;
        return nullptr;
    }
    void* p = std::realloc(ptr, nsize);
    if (!p) return nullptr;
    engine->mem_used = engine->mem_used - old + nsize;
    return p;
}

// ---------------------------------------------------------------- arguments

std::string text_arg(lua_State* L, int arg) {
    const int t = lua_type(L, arg);
    if (t != LUA_TSTRING && t != LUA_TNUMBER)
        luaL_error(L, "bad argument #%d (expected string or number, got %s)", arg, luaL_typename(L, arg));
    std::size_t n = 0;
    const char* s = lua_tolstring(L, arg, &n);
    return std::string(s, n);
}

std::uint64_t count_arg(lua_State* L, int arg, const char* what) {
    int ok = 0;
    if (lua_type(L, arg) == LUA_TNUMBER || lua_type(L, arg) == LUA_TSTRING) {
        if (lua_isinteger(L, arg)) {
            const lua_Integer v = lua_tointeger(L, arg);
            if (v >= 0) return static_cast<std::uint64_t>(v);
        } else {
            const lua_Number v = lua_tonumberx(L, arg, &ok);
            if (ok) {
                const double t = std::trunc(v);
                if (t >= 0 && t < 18446744073709551616.0) return static_cast<std::uint64_t>(t);
            }
        }
    }
    return static_cast<std::uint64_t>(luaL_error(L, "bad argument #%d (%s: expected a count that fits u64, got %s)",
                                                 arg, what, luaL_typename(L, arg)));
}

void function_arg(lua_State* L, int arg) {
    if (lua_type(L, arg) != LUA_TFUNCTION)
        luaL_error(L, "bad argument #%d (expected function, got %s)", arg, luaL_typename(L, arg));
}

// ---------------------------------------------------------------- conversions

// The reader's own bound: every parsed value converts.
constexpr int kMaxDepth = json::kMaxDepth;
const char kArrayMarker = 0;   // registry key of the metatable of converted arrays
const char kArrayLengths = 0;  // registry key of a weak table: array -> element count

void push_registry(lua_State* L, const void* key) { lua_rawgetp(L, LUA_REGISTRYINDEX, key); }

// What one conversion has produced so far, against its bounds. A table that a
// value reaches twice is counted twice, as it is converted twice.
struct ConvertCount {
    std::size_t values = 0;
    std::size_t bytes = 0;

    // Counts `n` values carrying `text` bytes (a string value; a member's key
    // is text without a value of its own); the refusal once a bound is
    // passed. Also counts toward the run's deadline.
    std::optional<std::string> add(lua_State* L, std::size_t text, std::size_t n = 1) {
        values += n;
        bytes += text;
        lua_charge_run(L, 1 + text / 16);
        if (values > kLuaConvertMaxValues)
            return fmt::format("value too large to convert: more than {} values", kLuaConvertMaxValues);
        if (bytes > kLuaConvertMaxBytes)
            return fmt::format("value too large to convert: more than {} bytes of text", kLuaConvertMaxBytes);
        return std::nullopt;
    }
    void add_or_raise(lua_State* L, std::size_t text, std::size_t n = 1) {
        if (auto refusal = add(L, text, n)) luaL_error(L, "%s", refusal->c_str());
    }
};

void push_json(lua_State* L, const Json& value, int depth, ConvertCount& count) {
    if (depth > kMaxDepth) luaL_error(L, "value nested deeper than %d levels", kMaxDepth);
    luaL_checkstack(L, 4, "value nested too deeply");
    count.add_or_raise(L, value.is_string() ? value.get_ref<const std::string&>().size() : 0);
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: lua_pushnil(L); return;
        case Json::value_t::boolean: lua_pushboolean(L, value.get<bool>()); return;
        case Json::value_t::number_integer: lua_pushinteger(L, value.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX))
                lua_pushinteger(L, static_cast<lua_Integer>(u));
            else
                lua_pushnumber(L, static_cast<lua_Number>(u));
            return;
        }
        case Json::value_t::number_float: lua_pushnumber(L, value.get<double>()); return;
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            lua_pushlstring(L, s.data(), s.size());
            return;
        }
        case Json::value_t::binary: luaL_error(L, "binary values have no Lua form"); return;
        case Json::value_t::array: {
            lua_createtable(L, static_cast<int>(std::min<std::size_t>(value.size(), INT32_MAX)), 0);
            lua_Integer i = 0;
            for (const auto& element : value) {
                ++i;
                if (element.is_null()) continue;
                push_json(L, element, depth + 1, count);
                lua_rawseti(L, -2, i);
            }
            push_registry(L, &kArrayMarker);
            lua_setmetatable(L, -2);
            // The count survives holes left by null elements.
            push_registry(L, &kArrayLengths);
            lua_pushvalue(L, -2);
            lua_pushinteger(L, i);
            lua_rawset(L, -3);
            lua_pop(L, 1);
            return;
        }
        case Json::value_t::object: {
            lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(value.size(), INT32_MAX)));
            for (const auto& [key, member] : value.items()) {
                if (member.is_null()) continue;
                count.add_or_raise(L, key.size(), 0);
                lua_pushlstring(L, key.data(), key.size());
                push_json(L, member, depth + 1, count);
                lua_rawset(L, -3);
            }
            return;
        }
    }
}

// A model value converted whole, in a conversion of its own.
void push_json(lua_State* L, const Json& value) {
    ConvertCount count;
    push_json(L, value, 0, count);
}

struct ToJson {
    lua_State* L;
    std::vector<const void*> path;  // tables being converted, outermost first
    ConvertCount produced;

    Result<Json> convert(int idx, int depth) {
        idx = lua_absindex(L, idx);
        const std::size_t bytes = lua_type(L, idx) == LUA_TSTRING ? lua_rawlen(L, idx) : 0;
        if (auto refusal = produced.add(L, bytes)) return err(std::move(*refusal));
        switch (lua_type(L, idx)) {
            case LUA_TNIL: return Json();
            case LUA_TBOOLEAN: return Json(lua_toboolean(L, idx) != 0);
            case LUA_TNUMBER:
                if (lua_isinteger(L, idx)) {
                    const lua_Integer v = lua_tointeger(L, idx);
                    if (v >= 0) return Json(static_cast<std::uint64_t>(v));
                    return Json(static_cast<std::int64_t>(v));
                } else {
                    const double d = lua_tonumber(L, idx);
                    if (!std::isfinite(d)) return Json();
                    return Json(d);
                }
            case LUA_TSTRING: {
                std::size_t n = 0;
                const char* s = lua_tolstring(L, idx, &n);
                std::string_view text(s, n);
                if (!utf8_valid(text)) return err("string is not valid UTF-8");
                return Json(std::string(text));
            }
            case LUA_TTABLE: return table(idx, depth);
            default: return err(fmt::format("cannot convert a {} value to JSON", luaL_typename(L, idx)));
        }
    }

    Result<Json> table(int idx, int depth) {
        if (depth >= kMaxDepth) return err(fmt::format("table nested deeper than {} levels", kMaxDepth));
        const void* self = lua_topointer(L, idx);
        for (const void* p : path)
            if (p == self) return err("table contains itself");
        if (!lua_checkstack(L, 4)) return err("table nested too deeply");
        path.push_back(self);
        auto result = table_body(idx, depth);
        path.pop_back();
        return result;
    }

    Result<Json> table_body(int idx, int depth) {
        bool marked = false;
        lua_Integer count = 0;
        if (lua_getmetatable(L, idx)) {
            push_registry(L, &kArrayMarker);
            marked = lua_rawequal(L, -1, -2);
            lua_pop(L, 2);
        }
        if (marked) {
            push_registry(L, &kArrayLengths);
            lua_pushvalue(L, idx);
            lua_rawget(L, -2);
            if (lua_isinteger(L, -1)) count = lua_tointeger(L, -1);
            lua_pop(L, 2);
        }
        const auto raw = static_cast<lua_Integer>(lua_rawlen(L, idx));
        if (raw > count) count = raw;
        if (marked || count > 0) {
            // Every key must be an element index: other keys would be lost.
            lua_pushnil(L);
            while (lua_next(L, idx)) {
                lua_pop(L, 1);
                if (!lua_isinteger(L, -1) || lua_tointeger(L, -1) < 1 || lua_tointeger(L, -1) > count) {
                    lua_pop(L, 1);
                    return err("table mixes array elements and other keys");
                }
            }
            Json out = Json::array();
            for (lua_Integer i = 1; i <= count; ++i) {
                lua_rawgeti(L, idx, i);
                auto element = convert(-1, depth + 1);
                lua_pop(L, 1);
                if (!element) return element;
                out.push_back(std::move(*element));
            }
            return out;
        }
        Json out = Json::object();
        lua_pushnil(L);
        while (lua_next(L, idx)) {
            if (lua_type(L, -2) != LUA_TSTRING) {
                lua_pop(L, 2);
                return err("object keys must be strings");
            }
            std::size_t n = 0;
            const char* k = lua_tolstring(L, -2, &n);
            if (auto refusal = produced.add(L, n, 0)) {
                lua_pop(L, 2);
                return err(std::move(*refusal));
            }
            std::string key(k, n);
            auto member = convert(-1, depth + 1);
            lua_pop(L, 1);
            if (!member) {
                lua_pop(L, 1);
                return member;
            }
            if (!utf8_valid(key)) {
                lua_pop(L, 1);
                return err("object key is not valid UTF-8");
            }
            out[key] = std::move(*member);
        }
        return out;
    }
};

}  // namespace

Status json_to_lua(lua_State* L, const Json& value) {
    // Built inside a protected call (the memory cap may refuse a step), then
    // handed out through the registry.
    int ref = LUA_NOREF;
    auto s = run_protected(L, [&](lua_State* S) {
        push_json(S, value);
        ref = luaL_ref(S, LUA_REGISTRYINDEX);
    });
    if (!s) return s;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return {};
}

Result<Json> lua_to_json(lua_State* L, int idx) {
    ToJson c{L, {}, {}};
    return c.convert(idx, 0);
}

// ---------------------------------------------------------------- sys

namespace {

// The number of values in a JSON text (exact for a valid text): containers,
// strings, numbers and literals, less the object keys (one per ':').
std::size_t json_value_count(std::string_view text) {
    std::size_t tokens = 0;
    std::size_t keys = 0;
    bool in_bare = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool bare = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                          c == '+' || c == '.';
        if (bare && !in_bare) ++tokens;
        in_bare = bare;
        if (c == '[' || c == '{') {
            ++tokens;
        } else if (c == ':') {
            ++keys;
        } else if (c == '"') {
            ++tokens;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        }
    }
    return tokens > keys ? tokens - keys : 0;
}

int sys_get(lua_State* L) {
    const std::string path = text_arg(L, 1);
    const bool has_default = lua_gettop(L) >= 2 && !lua_isnil(L, 2);
    auto value = statra::store_get(path);
    if (!value || value->is_null()) {
        if (has_default)
            lua_pushvalue(L, 2);
        else
            lua_pushnil(L);
        return 1;
    }
    push_json(L, *value);
    return 1;
}

int sys_keys(lua_State* L) {
    const std::string path = text_arg(L, 1);
    auto keys = statra::store_keys(path);
    const std::size_t n = keys ? keys->size() : 0;
    ConvertCount count;
    count.add_or_raise(L, 0);
    lua_createtable(L, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& k = (*keys)[i];
        count.add_or_raise(L, k.size());
        lua_pushlstring(L, k.data(), k.size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int sys_set(lua_State* L) {
    const std::string path = text_arg(L, 1);
    const bool force = lua_toboolean(L, 3) != 0;
    auto value = lua_to_json(L, 2);
    if (!value) return luaL_error(L, "%s", value.error().c_str());
    std::string refusal;
    {
        auto written = persist_guarded_set(path, std::move(*value), force, statra::ChangeOrigin::automation(), false);
        if (!written && written.error().kind != GuardedSetError::Kind::Model) refusal = written.error().message;
    }
    if (!refusal.empty()) return luaL_error(L, "%s", refusal.c_str());
    return 0;
}

int sys_json_decode(lua_State* L) {
    if (lua_type(L, 1) != LUA_TSTRING) {
        lua_pushnil(L);
        lua_pushliteral(L, "expected string");
        return 2;
    }
    std::size_t n = 0;
    const char* s = lua_tolstring(L, 1, &n);
    const std::string_view text(s, n);
    // The parsed value costs far more than its text: count before parsing.
    if (json_value_count(text) > kLuaConvertMaxValues) {
        lua_pushnil(L);
        lua_pushstring(L, fmt::format("value too large to convert: more than {} values", kLuaConvertMaxValues).c_str());
        return 2;
    }
    lua_charge_run(L, 1 + n / 16);
    auto value = json::parse(text);
    if (!value) {
        lua_pushnil(L);
        lua_pushstring(L, value.error().c_str());
        return 2;
    }
    push_json(L, *value);
    lua_pushnil(L);
    return 2;
}

int sys_json_encode(lua_State* L) {
    lua_settop(L, 1);
    auto value = lua_to_json(L, 1);
    if (!value) {
        lua_pushnil(L);
        lua_pushstring(L, value.error().c_str());
        return 2;
    }
    const std::string text = json::to_compact(*value);
    lua_pushlstring(L, text.data(), text.size());
    lua_pushnil(L);
    return 2;
}

int sys_mail(lua_State* L) { return lua_sys_mail(L); }

[[noreturn]] void fatal(const char* message) {
    console_err(fmt::format("{}\n", message));
    std::_Exit(1);
}

void create_sys_table(lua_State* L) {
    struct Fn {
        const char* name;
        lua_CFunction fn;
    };
    // Created in the order get, keys, set, json_decode, json_encode, http,
    // mail and stored in the order set, get, keys, json_decode, ...
    const Fn fns[] = {{"get", guarded<sys_get>},
                      {"keys", guarded<sys_keys>},
                      {"set", guarded<sys_set>},
                      {"json_decode", guarded<sys_json_decode>},
                      {"json_encode", guarded<sys_json_encode>},
                      {"http", guarded<sys_http>},
                      {"mail", guarded<sys_mail>}};
    const int order[] = {2, 0, 1, 3, 4, 5, 6};
    auto s = run_protected(L, [&](lua_State* S) {
        lua_newtable(S);
        for (int i : order) {
            lua_pushcfunction(S, fns[i].fn);
            lua_setfield(S, -2, fns[i].name);
        }
        lua_setglobal(S, "sys");
    });
    if (!s) fatal("[rules]: Could not create LUA 'sys' table");
}

void open_libraries(lua_State* L) {
    auto s = run_protected(L, [](lua_State* S) {
        const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},         {LUA_LOADLIBNAME, luaopen_package},
                                 {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
                                 {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
                                 {LUA_STRLIBNAME, luaopen_string},   {LUA_MATHLIBNAME, luaopen_math},
                                 {LUA_UTF8LIBNAME, luaopen_utf8}};
        for (const auto& lib : libs) {
            luaL_requiref(S, lib.name, lib.func, 1);
            lua_pop(S, 1);
        }
        // No native modules: only the preload and Lua-source searchers stay.
        lua_getglobal(S, LUA_LOADLIBNAME);
        lua_pushnil(S);
        lua_setfield(S, -2, "loadlib");
        lua_pushnil(S);
        lua_setfield(S, -2, "cpath");
        lua_getfield(S, -1, "searchers");
        for (lua_Integer i = static_cast<lua_Integer>(lua_rawlen(S, -1)); i > 2; --i) {
            lua_pushnil(S);
            lua_rawseti(S, -2, i);
        }
        lua_pop(S, 2);
        lua_guard_library(S, lua_run_meter());
        // The array marker and the weak table of array lengths.
        lua_newtable(S);
        lua_pushliteral(S, "array");
        lua_setfield(S, -2, "__name");
        lua_rawsetp(S, LUA_REGISTRYINDEX, &kArrayMarker);
        lua_newtable(S);
        lua_newtable(S);
        lua_pushliteral(S, "k");
        lua_setfield(S, -2, "__mode");
        lua_setmetatable(S, -2);
        lua_rawsetp(S, LUA_REGISTRYINDEX, &kArrayLengths);
    });
    if (!s) fatal("[rules] failed to create the lua state");
}

std::atomic<LuaEngine*> g_engines[2] = {nullptr, nullptr};
std::once_flag g_once[2];

}  // namespace

// The engine's worker thread ("lua-rules", "lua-rules-slow"). Owns nothing of
// the interpreter: it takes the run lock for each event like every other
// caller (the start-up of rules, the fast engine's if-then actions), and may
// call the model, the logger and the timer library from inside a script. It
// waits only for its queue and for the run lock; a script's run is bounded by
// the run guard's time limit.
void LuaEventHandler::on_command(LuaEvent event) {
    try {
        lua_handle_event(engine_, event);
    } catch (const std::exception&) {
        log_rules(std::nullopt, fmt::format("[rules] lua-rules worker ({} engine): event handler panicked, "
                                            "worker continues",
                                            engine_.label()));
    }
}

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {
// kLuaRulePause, or TAVIK_LUA_PAUSE_MS when set.
milliseconds rule_pause() {
    if (const char* v = std::getenv("TAVIK_LUA_PAUSE_MS")) {
        if (auto ms = parse_unsigned(v, 3'600'000); ms && *ms > 0) return milliseconds(*ms);
    }
    return kLuaRulePause;
}
}  // namespace

Result<LuaEngine*> lua_engine_new(bool slow, std::string name, std::size_t capacity, LuaLimits limits,
                                  std::size_t memory_limit) {
    auto engine = std::make_unique<LuaEngine>();  // once made, lives until the process ends
    engine->slow = slow;
    engine->name = std::move(name);
    engine->limits = limits;
    engine->mem_limit = memory_limit;
    engine->base_pause = rule_pause();
    engine->thread_cpu = thread_cpu_time;
    engine->handler = std::make_unique<LuaEventHandler>(*engine);
    engine->worker = std::make_unique<DeviceWorker<LuaEvent>>(
        *engine->handler, DeviceWorker<LuaEvent>::Options{.name = engine->name, .capacity = capacity});
    engine->events = engine->worker->poster();
    lua_State* L = lua_newstate(capped_alloc, engine.get());
    if (!L) fatal("[rules] failed to create the lua state");
    *static_cast<LuaEngine**>(lua_getextraspace(L)) = engine.get();
    engine->L = L;
    set_running_rule(running_rule);
    open_libraries(L);
    create_sys_table(L);
    // No event can reach the worker before the engine is published, so it
    // starts last, with the interpreter ready.
    if (Status started = engine->worker->start(); !started) {
        lua_close(L);  // the engine is dropped whole: its state goes first
        engine->L = nullptr;
        return Err{started.error()};
    }
    return engine.release();
}

LuaEngine& lua_engine(bool slow) {
    const int k = slow ? 1 : 0;
    std::call_once(g_once[k], [&] {
        Result<LuaEngine*> made =
            slow ? lua_engine_new(true, "lua-rules-slow", 128,
                                  {milliseconds(5000), milliseconds(6000), milliseconds(12000)})
                 : lua_engine_new(false, "lua-rules", 256, {milliseconds(400), milliseconds(600), milliseconds(2000)});
        // Nothing can run a rule without its engine.
        if (!made) fatal("[rules] failed to spawn lua rules worker");
        g_engines[k] = *made;
    });
    return *g_engines[k].load();
}

bool lua_engine_exists(bool slow) {
    return g_engines[slow ? 1 : 0].load() != nullptr;
}

// ---------------------------------------------------------------- locks

StateGuard::StateGuard(LuaEngine& engine) : engine_(engine), exceptions_(std::uncaught_exceptions()) {
    engine_.state.mu.lock();
    if (engine_.state.broken) {
        engine_.state.mu.unlock();
        held_ = false;
        lua_state_broken_exit(engine_.slow);
    }
}

StateGuard::~StateGuard() {
    if (!held_) return;
    if (std::uncaught_exceptions() > exceptions_) engine_.state.broken = true;
    engine_.state.mu.unlock();
}

void StateGuard::unlock() {
    if (!held_) return;
    held_ = false;
    engine_.state.mu.unlock();
}

std::unique_lock<std::recursive_mutex> lock_lua_engine(LuaEngine& engine) {
    return std::unique_lock<std::recursive_mutex>(engine.run_lock);
}

void lua_state_broken_exit(bool slow) {
    fatal_exit(fmt::format("[rules] FATAL: the {} engine's lua state is broken and cannot be used again. Restarting "
                           "the app \xE2\x80\x94 running only part of the rules is not safe.",
                           slow ? "slow" : "fast"));
}

// ---------------------------------------------------------------- callbacks and timers

namespace {
std::mutex g_callback_id_mu;
std::uint64_t g_next_callback_id = 1;

std::uint64_t next_callback_id() {
    std::lock_guard lock(g_callback_id_mu);
    return g_next_callback_id++;
}

// Releases a registry reference; every Lua access holds the run lock.
void release_ref(LuaEngine& engine, int ref) {
    auto run = lock_lua_engine(engine);
    StateGuard state(engine);
    luaL_unref(engine.L, LUA_REGISTRYINDEX, ref);
}

void drop_callback(LuaEngine& engine, std::uint64_t callback_id) {
    std::optional<int> ref;
    {
        std::lock_guard lock(engine.callbacks_mu);
        auto it = engine.callbacks.find(callback_id);
        if (it == engine.callbacks.end()) return;
        ref = it->second.ref;
        engine.callbacks.erase(it);
    }
    release_ref(engine, *ref);
}

void lua_timer_fired(chronel::TimerId id, const LuaCallbackRef& ref) { lua_enqueue_event(LuaTimer{id, ref}); }
}  // namespace

Result<LuaCallbackRef> register_lua_callback(LuaEngine& engine, lua_State* L, std::uint64_t rule_id, int fn_index) {
    fn_index = lua_absindex(L, fn_index);
    int ref = LUA_NOREF;
    lua_pushvalue(L, fn_index);
    ref = luaL_ref(L, LUA_REGISTRYINDEX);  // called from a script: a memory error is the script's
    if (ref == LUA_REFNIL || ref == LUA_NOREF) return err("callback is not a function");
    const std::uint64_t id = next_callback_id();
    {
        std::lock_guard lock(engine.callbacks_mu);
        engine.callbacks[id] = LuaEngine::Callback{rule_id, ref};
    }
    return LuaCallbackRef{rule_id, id, engine.slow};
}

Result<std::uint64_t> create_lua_timer(LuaEngine& engine, lua_State* L, std::uint64_t rule_id, int fn_index,
                                       std::uint64_t delay_ms, bool periodic) {
    auto ref = register_lua_callback(engine, L, rule_id, fn_index);
    if (!ref) return err(ref.error());
    const LuaCallbackRef cb = *ref;
    // The record goes in under the timers lock taken before the timer can
    // fire, so the worker never looks for a timer not yet recorded.
    std::lock_guard lock(engine.timers_mu);
    const chronel::TimerId id = chronel::add_timer(
        std::max<std::uint64_t>(delay_ms, 50), periodic,
        [cb](chronel::TimerId timer, const chronel::TimerContext&) { lua_timer_fired(timer, cb); });
    engine.timers[id] = LuaEngine::Timer{rule_id, cb.callback_id, !periodic};
    return id;
}

bool cancel_lua_timer(LuaEngine& engine, std::uint64_t timer_id) {
    std::uint64_t callback_id = 0;
    {
        std::lock_guard lock(engine.timers_mu);
        auto it = engine.timers.find(timer_id);
        if (it == engine.timers.end()) return false;
        callback_id = it->second.callback_id;
        engine.timers.erase(it);
    }
    chronel::cancel_timer(timer_id);
    drop_callback(engine, callback_id);
    return true;
}

void lua_model_changed(const std::string& path, const Json& old_value, const Json& new_value,
                       const statra::ChangeOrigin&, const statra::Context& context) {
    auto ref = context.as<LuaCallbackRef>();
    if (!ref) return;
    lua_enqueue_event(LuaChange{path, old_value, new_value, *ref});
}

void lua_enqueue_event(LuaEvent event) {
    const LuaCallbackRef ref = std::visit([](const auto& e) { return e.ref; }, event);
    const char* kind = std::holds_alternative<LuaChange>(event) ? "change" : "timer";
    LuaEngine& engine = lua_engine(ref.slow);
    const PushResult pushed = engine.events->post(std::move(event));
    if (pushed == PushResult::Queued) return;
    const char* reason =
        pushed == PushResult::Full ? "queue full, rule cannot keep up" : "lua-rules worker unreachable";
    std::uint64_t n = 0;
    {
        std::lock_guard lock(engine.drops_mu);
        ++engine.drop_count;
        const auto now = Clock::now();
        if (engine.last_report && now - *engine.last_report < std::chrono::seconds(10)) return;
        engine.last_report = now;
        n = engine.drop_count;
        engine.drop_count = 0;
    }
    log_rules(ref.rule_id, fmt::format("[rules] dropped {} lua event(s) ({} engine), newest a {}: {}", n,
                                       engine.label(), kind, reason));
}

// ---------------------------------------------------------------- run guard

namespace {
RunGuard* current_guard(lua_State* L) {
    LuaEngine* engine = engine_of(L);
    return engine ? engine->guard : nullptr;
}

constexpr int kHookEvery = 1000;  // VM instructions

void lua_timeout_hook(lua_State* L, lua_Debug*) {
    RunGuard* guard = current_guard(L);
    if (!guard) return;
    // Armed for the next instruction by watch_allocations: back to the usual pace.
    if (lua_gethookcount(L) != kHookEvery) lua_sethook(L, lua_timeout_hook, LUA_MASKCOUNT, kHookEvery);
    if (Clock::now() - guard->start > guard->deadline) {
        guard->timed_out = true;
        luaL_error(L, "%s: execution timeout", guard->name.c_str());
    }
}

// Raised from inside a C function (library or conversion): no position.
[[noreturn]] void raise_timeout(lua_State* L, RunGuard& guard) {
    guard.timed_out = true;
    // A script that catches it gets as much work as the hook leaves it
    // before the next check raises it again.
    guard.budget = kLuaWorkPerClockCheck;
    luaL_error(L, "%s: execution timeout", guard.name.c_str());
    std::abort();  // luaL_error does not return
}

// Single VM instructions that allocate (concatenating long strings, building
// tables) can each cost a full collection once the heap is near its cap, so
// that 1000 of them outlast the deadline many times over: every so many bytes
// allocated during a run the clock is read, and past the deadline the hook is
// armed for the very next instruction. (The allocator itself cannot raise.)
void watch_allocations(LuaEngine& engine, std::size_t bytes) {
    RunGuard* guard = engine.guard;
    if (!guard) return;
    if (bytes < guard->budget) {
        guard->budget -= bytes;
        return;
    }
    guard->budget = kLuaWorkPerClockCheck;
    if (Clock::now() - guard->start > guard->deadline) lua_sethook(engine.L, lua_timeout_hook, LUA_MASKCOUNT, 1);
}

void refuse_if_stopped(lua_State* L) {
    RunGuard* guard = current_guard(L);
    if (guard && guard->timed_out) raise_timeout(L, *guard);
}

bool run_stopped(lua_State* L) {
    RunGuard* guard = current_guard(L);
    return guard && guard->timed_out;
}

// The collector's settings as Lua starts them (reference manual: pause 200 %,
// step multiplier 100, step size 2^13 bytes).
constexpr int kGcPause = 200;
constexpr int kGcStepMul = 100;
constexpr int kGcStepSize = 13;

// Before each run: the collector runs in its usual mode and settings,
// whatever an earlier script made of it, and collects fully when an earlier
// run met the memory cap or had changed it, so that the garbage of one
// script never takes the memory of the next. (Lua's own buffers do not try an
// emergency collection before they fail.)
void restore_collector(LuaEngine& engine) {
    lua_State* L = engine.L;
    bool changed = lua_gc(L, LUA_GCISRUNNING, 0) == 0;
    changed = lua_gc(L, LUA_GCINC, 0, 0, kGcStepSize) != LUA_GCINC || changed;
    changed = lua_gc(L, LUA_GCSETPAUSE, kGcPause) != kGcPause || changed;
    changed = lua_gc(L, LUA_GCSETSTEPMUL, kGcStepMul) != kGcStepMul || changed;
    lua_gc(L, LUA_GCRESTART, 0);
    if (changed || engine.mem_refused) {
        lua_gc(L, LUA_GCCOLLECT, 0);
        engine.mem_refused = false;
    }
}
}  // namespace

void lua_charge_run(lua_State* L, std::size_t units) {
    RunGuard* guard = current_guard(L);
    if (!guard) return;
    if (units < guard->budget) {
        guard->budget -= units;
        return;
    }
    guard->budget = kLuaWorkPerClockCheck;
    if (Clock::now() - guard->start > guard->deadline) raise_timeout(L, *guard);
}

LuaWorkMeter lua_run_meter() { return LuaWorkMeter{lua_charge_run, refuse_if_stopped, run_stopped}; }

void start_run_guard(RunGuard& guard, LuaEngine& engine, std::uint64_t rule_id, std::string name,
                     milliseconds deadline, std::optional<milliseconds> warning) {
    if (!engine.guard) restore_collector(engine);
    guard.engine = &engine;
    guard.L = engine.L;
    guard.rule_id = rule_id;
    guard.name = std::move(name);
    guard.deadline = deadline;
    guard.warning = warning;
    guard.timed_out = false;
    guard.budget = kLuaWorkPerClockCheck;
    guard.outer = engine.guard;
    guard.start = Clock::now();
    engine.guard = &guard;
    lua_sethook(engine.L, lua_timeout_hook, LUA_MASKCOUNT, kHookEvery);
}

Status rule_run_guard(RunGuard& guard, Status outcome) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - guard.start);
    guard.engine->guard = guard.outer;
    if (!guard.outer) lua_sethook(guard.L, nullptr, 0, 0);
    if (guard.warning && !guard.timed_out && elapsed > *guard.warning)
        log_rules(guard.rule_id, fmt::format("[rules] {} took {} ms; a rule should finish in under {} ms", guard.name,
                                             elapsed.count(), guard.warning->count()));
    if (outcome && guard.timed_out) return err(fmt::format("{}: execution timeout", guard.name));
    return outcome;
}

Status lua_call_protected(lua_State* L, int nargs) {
    if (lua_pcall(L, nargs, 0, 0) == LUA_OK) return {};
    std::string text = error_text(L, -1);
    lua_pop(L, 1);
    return err(std::move(text));
}

// ---------------------------------------------------------------- worker

namespace {
bool is_one_shot(LuaEngine& engine, std::uint64_t timer_id) {
    std::lock_guard lock(engine.timers_mu);
    const auto it = engine.timers.find(timer_id);
    return it != engine.timers.end() && it->second.one_shot;
}

std::string rule_label(const LuaEngine::RuleRuns& runs) {
    return runs.name ? fmt::format("'{}' ", *runs.name) : std::string();
}

// After each callback run of a rule, under the run lock: a rule whose runs
// the guard stopped kGuardStopsInARow times in a row is stopped for a pause,
// and says so in its status and in the rules' error log.
void count_guard_stop(LuaEngine& engine, std::uint64_t rule_id, bool stopped_by_guard, std::chrono::nanoseconds wall,
                      std::chrono::nanoseconds cpu) {
    LuaEngine::RuleRuns& runs = engine.rule_runs[rule_id];
    if (!stopped_by_guard) {
        runs.guard_stops = 0;
        runs.stopped_wall = runs.stopped_cpu = {};
        runs.pause = {};
        return;
    }
    runs.stopped_wall += wall;
    runs.stopped_cpu += cpu;
    if (++runs.guard_stops < kGuardStopsInARow) return;
    const bool own_work = runs.stopped_cpu * 2 >= runs.stopped_wall;
    const milliseconds longest = engine.base_pause * (1u << kLuaPauseDoublings);
    runs.pause = own_work && runs.pause.count() > 0 ? std::min(runs.pause * 2, longest) : engine.base_pause;
    runs.paused_until = Clock::now() + runs.pause;
    // Its end comes whether or not the rule has events then: a rule whose
    // only events are its one-shot timers runs again too.
    const LuaCallbackRef wake{rule_id, 0, engine.slow};
    runs.wake_timer =
        chronel::add_timer(static_cast<std::uint64_t>(runs.pause.count()), false,
                           [wake](chronel::TimerId id, const chronel::TimerContext&) { lua_timer_fired(id, wake); });
    runs.guard_stops = 0;
    runs.stopped_wall = runs.stopped_cpu = {};
    const std::string reason =
        fmt::format("its callbacks ran into the {} ms time limit {} times in a row", engine.limits.callback.count(),
                    kGuardStopsInARow);
    // The worker holds the run lock: a waiting write could wait for a
    // callback that needs it.
    (void)statra::store_set_nowait(fmt::format("/rules/status/{}/stopped", rule_id), Json(reason), false,
                                   statra::ChangeOrigin::automation());
    log_rules(rule_id, fmt::format("[rules] lua rule {}stopped: {}; it runs again in {} s", rule_label(runs), reason,
                                   std::chrono::ceil<std::chrono::seconds>(runs.pause).count()));
}

// Whether the rule may run now: not while its pause lasts. Its wake-up
// timer (`wake`, the id of the timer that fired) or the first event after the
// pause ends it, with a line and its status cleared.
bool rule_may_run(LuaEngine& engine, std::uint64_t rule_id, std::optional<std::uint64_t> wake) {
    const auto it = engine.rule_runs.find(rule_id);
    if (it == engine.rule_runs.end() || !it->second.paused_until) return true;
    LuaEngine::RuleRuns& runs = it->second;
    const bool woken = wake && wake == runs.wake_timer;
    if (!woken && Clock::now() < *runs.paused_until) return false;
    if (!woken && runs.wake_timer) chronel::cancel_timer(*runs.wake_timer);
    runs.wake_timer.reset();
    runs.paused_until.reset();
    for (LuaTimer& timer : std::exchange(runs.deferred, {})) lua_enqueue_event(std::move(timer));
    (void)statra::store_set_nowait(fmt::format("/rules/status/{}/stopped", rule_id), Json(nullptr), false,
                                   statra::ChangeOrigin::automation());
    log_rules(rule_id, fmt::format("[rules] lua rule {}runs again after a pause of {} s", rule_label(runs),
                                   std::chrono::ceil<std::chrono::seconds>(runs.pause).count()));
    return true;
}
}  // namespace

void lua_handle_event(LuaEngine& engine, const LuaEvent& event) {
    const LuaCallbackRef ref = std::visit([](const auto& e) { return e.ref; }, event);
    {
        auto run = lock_lua_engine(engine);
        lua_State* L = engine.L;
        std::optional<LuaEngine::Callback> record;
        {
            StateGuard state(engine);
            std::lock_guard lock(engine.callbacks_mu);
            auto it = engine.callbacks.find(ref.callback_id);
            if (it != engine.callbacks.end()) record = it->second;
        }
        const auto* timer = std::get_if<LuaTimer>(&event);
        // Callback ids start at 1: 0 is the wake-up of a paused rule.
        const bool wake = timer && ref.callback_id == 0;
        if (!rule_may_run(engine, ref.rule_id, wake ? std::optional(timer->timer_id) : std::nullopt)) {
            // A one-shot timer waits for the pause's end rather than being
            // lost: a rule that arms its next run with setTimeout would never
            // run again.
            if (timer && is_one_shot(engine, timer->timer_id))
                engine.rule_runs[ref.rule_id].deferred.push_back(*timer);
            return;
        }
        if (record) {
            const int top = lua_gettop(L);
            const auto cpu_start = engine.thread_cpu();
            const auto wall_start = Clock::now();
            RunGuard guard;
            start_run_guard(guard, engine, record->rule_id, "callback", engine.limits.callback,
                            engine.limits.warning);
            auto outcome = run_protected(L, [&](lua_State* S) {
                lua_rawgeti(S, LUA_REGISTRYINDEX, record->ref);
                if (lua_type(S, -1) != LUA_TFUNCTION) return;
                if (const auto* change = std::get_if<LuaChange>(&event)) {
                    lua_pushlstring(S, change->path.data(), change->path.size());
                    push_json(S, change->new_value);
                    push_json(S, change->old_value);
                    lua_call(S, 3, 0);
                } else {
                    lua_call(S, 0, 0);
                }
            });
            outcome = rule_run_guard(guard, std::move(outcome));
            lua_settop(L, top);
            if (!outcome) log_rules(record->rule_id, fmt::format("[rules] lua callback: {}", outcome.error()));
            count_guard_stop(engine, record->rule_id, guard.timed_out, Clock::now() - wall_start,
                             engine.thread_cpu() - cpu_start);
        }
        // A one-shot timer and its function are forgotten after their run;
        // still under the run lock, since releasing the function touches the
        // interpreter.
        if (timer && is_one_shot(engine, timer->timer_id)) cancel_lua_timer(engine, timer->timer_id);
    }
}

// ---------------------------------------------------------------- sandbox

Status lua_sandbox(lua_State* L) {
    int ref = LUA_NOREF;
    auto s = run_protected(L, [&](lua_State* S) {
        static const std::set<std::string_view> kLeftOut = {
            "_G",     "dofile", "load",   "loadfile", "require",   "setmetatable", "getmetatable", "rawget",
            "rawset", "rawequal", "rawlen", "coroutine", "package", "os",           "io"};
        lua_newtable(S);  // E
        lua_newtable(S);  // O
        lua_getglobal(S, "os");
        for (const char* name : {"clock", "difftime", "date", "time"}) {
            if (lua_type(S, -1) == LUA_TTABLE && lua_getfield(S, -1, name) == LUA_TFUNCTION)
                lua_setfield(S, -3, name);
            else
                lua_settop(S, 3);
        }
        lua_pop(S, 1);
        lua_setfield(S, -2, "os");
        lua_pushglobaltable(S);
        lua_pushnil(S);
        while (lua_next(S, -2)) {
            if (lua_type(S, -2) == LUA_TSTRING && kLeftOut.count(lua_tostring(S, -2))) {
                lua_pop(S, 1);
                continue;
            }
            lua_pushvalue(S, -2);
            lua_insert(S, -2);
            lua_rawset(S, -5);
        }
        lua_pop(S, 1);
        ref = luaL_ref(S, LUA_REGISTRYINDEX);
    });
    if (!s) return s;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return {};
}

// ---------------------------------------------------------------- rule context

namespace {

struct RuleInfo {
    std::uint64_t id;
    bool slow;
};

RuleInfo rule_info(lua_State* L) {
    return RuleInfo{static_cast<std::uint64_t>(lua_tointeger(L, lua_upvalueindex(1))),
                    lua_toboolean(L, lua_upvalueindex(2)) != 0};
}


int rule_error(lua_State* L) {
    const RuleInfo rule = rule_info(L);
    const std::string message = text_arg(L, 1);
    std::optional<std::string> detail;
    if (!lua_isnoneornil(L, 2)) detail = text_arg(L, 2);
    std::string text(trim_space(message));
    text = text.empty() ? std::string("(no message)") : truncate_text(text, 200);
    LogRecord record = LogRecord::make(LogSource::Rules, std::move(text));
    record.id = rule.id;
    if (detail) record.detail = truncate_text(*detail, 2048);
    global_logger()->log(record);
    return 0;
}

int rule_subscribe(lua_State* L) {
    const RuleInfo rule = rule_info(L);
    const std::string path = text_arg(L, 1);
    function_arg(L, 2);
    auto ref = register_lua_callback(lua_engine(rule.slow), L, rule.id, 2);
    if (!ref) return luaL_error(L, "%s", ref.error().c_str());
    statra::store_subscribe(path, lua_model_changed, std::make_shared<LuaCallbackRef>(*ref));
    return 0;
}

int start_timer(lua_State* L, bool periodic) {
    const RuleInfo rule = rule_info(L);
    function_arg(L, 1);
    const std::uint64_t ms = count_arg(L, 2, "milliseconds");
    auto id = create_lua_timer(lua_engine(rule.slow), L, rule.id, 1, ms, periodic);
    if (!id) return luaL_error(L, "%s", id.error().c_str());
    lua_pushinteger(L, static_cast<lua_Integer>(*id));
    return 1;
}
int rule_set_interval(lua_State* L) { return start_timer(L, true); }
int rule_set_timeout(lua_State* L) { return start_timer(L, false); }

int rule_clear_timer(lua_State* L) {
    const RuleInfo rule = rule_info(L);
    const std::uint64_t id = count_arg(L, 1, "id");
    std::optional<std::uint64_t> owner;
    auto look = [&](LuaEngine& engine) {
        std::lock_guard lock(engine.timers_mu);
        auto it = engine.timers.find(id);
        if (it != engine.timers.end()) owner = it->second.rule_id;
    };
    look(lua_engine(rule.slow));
    if (!owner && lua_engine_exists(!rule.slow)) look(lua_engine(!rule.slow));
    if (!owner) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (*owner != rule.id) {
        log_rules(rule.id, fmt::format("[rules] clearTimer: timer {} belongs to rule {}, not cancelled", id, *owner));
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, cancel_lua_timer(lua_engine(rule.slow), id) ? 1 : 0);
    return 1;
}

void roll_back(LuaEngine& engine, std::uint64_t rule_id) {
    std::vector<std::uint64_t> timer_ids;
    {
        std::lock_guard lock(engine.timers_mu);
        for (const auto& [id, t] : engine.timers)
            if (t.rule_id == rule_id) timer_ids.push_back(id);
    }
    for (auto id : timer_ids) cancel_lua_timer(engine, id);
    std::vector<std::uint64_t> callback_ids;
    {
        std::lock_guard lock(engine.callbacks_mu);
        for (const auto& [id, c] : engine.callbacks)
            if (c.rule_id == rule_id) callback_ids.push_back(id);
    }
    for (auto id : callback_ids) drop_callback(engine, id);
    std::optional<int> env;
    {
        std::lock_guard lock(engine.envs_mu);
        if (auto it = engine.envs.find(rule_id); it != engine.envs.end()) {
            env = it->second;
            engine.envs.erase(it);
        }
    }
    if (env) release_ref(engine, *env);
}

}  // namespace

void start_lua_rule(std::uint64_t id, const std::optional<std::string>& name, const LuaRule& rule) {
    LuaEngine& engine = lua_engine(rule.slow);
    std::optional<std::string> failure;
    {
        auto run = lock_lua_engine(engine);
        LuaEngine::RuleRuns fresh;
        fresh.name = name;
        engine.rule_runs[id] = std::move(fresh);
        lua_State* L = engine.L;
        const int top = lua_gettop(L);
        int chunk_ref = LUA_NOREF;
        {
            StateGuard state(engine);
            const std::string chunk_name = fmt::format("rule[{}]/lua", id);
            {
                auto keep = run_protected(L, [&](lua_State* S) {
                    if (luaL_loadbufferx(S, rule.script.data(), rule.script.size(), chunk_name.c_str(), "t") !=
                        LUA_OK)
                        lua_error(S);
                    Status env = lua_sandbox(S);
                    if (!env) luaL_error(S, "%s", env.error().c_str());
                    lua_newtable(S);  // rule
                    lua_pushinteger(S, static_cast<lua_Integer>(id));
                    lua_setfield(S, -2, "id");
                    const std::string n = name.value_or("");
                    lua_pushlstring(S, n.data(), n.size());
                    lua_setfield(S, -2, "name");
                    lua_newtable(S);
                    ConvertCount count;
                    if (rule.settings.is_object())
                        for (const auto& [key, member] : rule.settings.items()) {
                            if (member.is_null()) continue;
                            count.add_or_raise(S, key.size(), 0);
                            lua_pushlstring(S, key.data(), key.size());
                            push_json(S, member, 0, count);
                            lua_rawset(S, -3);
                        }
                    lua_setfield(S, -2, "settings");
                    const std::pair<const char*, lua_CFunction> fns[] = {
                        {"error", guarded<rule_error>},
                        {"subscribe", guarded<rule_subscribe>},
                        {"setInterval", guarded<rule_set_interval>},
                        {"setTimeout", guarded<rule_set_timeout>},
                        {"clearTimer", guarded<rule_clear_timer>}};
                    for (const auto& [fname, fn] : fns) {
                        lua_pushinteger(S, static_cast<lua_Integer>(id));
                        lua_pushboolean(S, rule.slow ? 1 : 0);
                        lua_pushcclosure(S, fn, 2);
                        lua_setfield(S, -2, fname);
                    }
                    lua_setfield(S, -2, "rule");  // env.rule = rule
                    lua_pushvalue(S, -1);
                    const int env_ref = luaL_ref(S, LUA_REGISTRYINDEX);
                    {
                        std::optional<int> old;
                        {
                            std::lock_guard lock(engine.envs_mu);
                            if (auto it = engine.envs.find(id); it != engine.envs.end()) old = it->second;
                            engine.envs[id] = env_ref;
                        }
                        if (old) luaL_unref(S, LUA_REGISTRYINDEX, *old);
                    }
                    if (!lua_setupvalue(S, -2, 1)) lua_pop(S, 1);  // the chunk's _ENV
                    chunk_ref = luaL_ref(S, LUA_REGISTRYINDEX);
                });
                if (!keep) failure = keep.error();
            }
        }
        if (!failure) {
            RunGuard guard;
            start_run_guard(guard, engine, id, "init", engine.limits.startup, std::nullopt);
            auto ran = run_protected(L, [&](lua_State* S) {
                lua_rawgeti(S, LUA_REGISTRYINDEX, chunk_ref);
                lua_call(S, 0, 0);
            });
            ran = rule_run_guard(guard, std::move(ran));
            luaL_unref(L, LUA_REGISTRYINDEX, chunk_ref);
            if (!ran) {
                failure = ran.error();
                roll_back(engine, id);
            }
        }
        lua_settop(L, top);
    }
    if (failure)
        log_rules(id, fmt::format("[rules] lua rule init failed: {}", *failure));
    else if (rule.slow)
        console_out(fmt::format("[rules] id[{}] started, may run slowly\n", id));
}

void run_lua_action(std::uint64_t rule_id, std::size_t index, const std::string& script, const std::string& path,
                    const Json& new_value) {
    LuaEngine& engine = lua_engine(false);
    auto run = lock_lua_engine(engine);
    lua_State* L = engine.L;
    const int top = lua_gettop(L);
    int fn_ref = LUA_NOREF;
    {
        StateGuard state(engine);
        const std::string key = fmt::format("{}_{}", rule_id, index);
        if (auto it = engine.chunk_cache.find(key); it != engine.chunk_cache.end()) {
            fn_ref = it->second;
        } else {
            const std::string text = fmt::format("local ev = ...; {}", script);
            const std::string chunk_name = fmt::format("rule[{}]/then[{}]", rule_id, index);
            auto compiled = run_protected(L, [&](lua_State* S) {
                if (luaL_loadbufferx(S, text.data(), text.size(), chunk_name.c_str(), "t") != LUA_OK) lua_error(S);
                Status env = lua_sandbox(S);
                if (!env) luaL_error(S, "%s", env.error().c_str());
                if (!lua_setupvalue(S, -2, 1)) lua_pop(S, 1);
                fn_ref = luaL_ref(S, LUA_REGISTRYINDEX);
            });
            if (!compiled) {
                state.unlock();
                log_rules(rule_id, compiled.error());
                return;
            }
            engine.chunk_cache.emplace(key, fn_ref);
        }
    }
    RunGuard guard;
    start_run_guard(guard, engine, rule_id, fmt::format("then[{}]", index), engine.limits.callback,
                    engine.limits.warning);
    auto ran = run_protected(L, [&](lua_State* S) {
        lua_rawgeti(S, LUA_REGISTRYINDEX, fn_ref);
        Json ev = Json::object();
        ev["path"] = path;
        ev["value"] = new_value;
        push_json(S, ev);
        lua_call(S, 1, 0);
    });
    ran = rule_run_guard(guard, std::move(ran));
    lua_settop(L, top);
    if (!ran) log_rules(rule_id, ran.error());
}

}  // namespace tavik::rules
