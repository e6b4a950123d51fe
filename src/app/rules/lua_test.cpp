// The Lua engines inside one process: the model library running, timers
// driven by hand, log records captured. Scripts report back by writing the
// model with sys.set.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <chronel/chronel.hpp>
#include <statra/store.hpp>
#include <foundation/sanitizers.hpp>

#include "common/clock.hpp"
#include "json/json.hpp"
#include "loggers/logger.hpp"
#include "mail/sending.hpp"
#include "rules/lua.hpp"
#include "rules/lua_engine.hpp"
#include "test_support/eventually.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/quiet_model.hpp"

// Builds that run many times slower than native optimised code (the
// sanitizers, ARM code under emulation) can reach a run's real-time limit
// before the memory or conversion bound a test is about; those tests run in the
// native optimised tree.
#if defined(TAVIK_TSAN) || defined(TAVIK_ASAN) || defined(__arm__)
#define SKIP_WHERE_THE_CLOCK_COMES_FIRST() GTEST_SKIP() << "the run's time limit comes first in this build"
#else
#define SKIP_WHERE_THE_CLOCK_COMES_FIRST() (void)0
#endif

namespace tavik::rules {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Logged {
    std::optional<std::uint64_t> id;
    std::string message;
    std::optional<std::string> detail;
};

std::vector<Logged> take_log() {
    std::vector<Logged> log;
    for (const auto& r : test_support::LogCapture::get().take()) log.push_back({r.id, r.message, r.detail});
    return log;
}

std::string log_text() {
    std::string out;
    for (const auto& l : take_log()) out += l.message + "\n";
    return out;
}

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new test_support::QuietModel([] { test_support::LogCapture::get(); }));

json at(const std::string& path) {
    auto v = statra::store_get(path);
    return v ? *v : json("<absent>");
}

void put(const std::string& path, json value) {
    ASSERT_TRUE(statra::store_set(path, std::move(value), true, statra::ChangeOrigin::rest()).ok());
}

// Runs a script as an if-then action of the fast engine; each call gets its
// own action index, so no compiled chunk is reused.
void action(const std::string& script, const json& value = nullptr) {
    static std::size_t index = 0;
    run_lua_action(900, index++, script, "/trigger", value);
}

// Waits (bounded) until the model holds want at path.
bool wait_for(const std::string& path, const json& want) {
    return test_support::eventually([&] { return at(path) == want; });
}

TEST(LuaText, TruncateKeepsWholeCharacters) {
    const struct {
        const char* text;
        std::size_t max;
        const char* want;
    } cases[] = {
        {"ab\xE2\x82\xAC" "cd", 3, "ab\xE2\x80\xA6"},
        {"ab\xE2\x82\xAC" "cd", 5, "ab\xE2\x82\xAC\xE2\x80\xA6"},
        {"abc", 3, "abc"},
        {"", 0, ""},
        {"abcd", 0, "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_text(c.text, c.max), c.want) << c.text << " " << c.max;
}

// JSON text -> Lua -> JSON text through the script functions.
TEST(LuaSys, JsonConversions) {
    const struct {
        const char* script;  // its results go to /out as a JSON array
        json want;
    } cases[] = {
        {R"(return sys.json_encode(sys.json_decode('[1,null,3]')))", json::array({"[1,null,3]", nullptr})},
        {R"(return sys.json_encode(sys.json_decode('[null,null]')))", json::array({"[null,null]", nullptr})},
        {R"(return sys.json_encode(sys.json_decode('[]')))", json::array({"[]", nullptr})},
        {R"(return sys.json_encode({}))", json::array({"{}", nullptr})},
        {R"(return sys.json_encode(sys.json_decode('{"b":1,"a":null}')))", json::array({R"({"b":1})", nullptr})},
        {R"(return sys.json_encode({z=1, a={true, 2.5, "x"}}))", json::array({R"({"a":[true,2.5,"x"],"z":1})", nullptr})},
        {R"(return sys.json_encode(10/2))", json::array({"5.0", nullptr})},
        {R"(return sys.json_encode(0/0))", json::array({"null", nullptr})},
        {R"(return sys.json_encode(18446744073709551615))", json::array({"1.8446744073709552e19", nullptr})},
        {R"(return sys.json_decode('18446744073709551615') == 2^64)", json::array({true})},
        {R"(local a, b = sys.json_decode('null'); return a == nil, b == nil)", json::array({true, true})},
        {R"(return sys.json_decode(5))", json::array({nullptr, "expected string"})},
        {R"(local v, e = sys.json_decode('{'); return v, e ~= nil)", json::array({nullptr, true})},
        {R"(local t = {}; t.self = t; local v, e = sys.json_encode(t); return v, e)",
         json::array({nullptr, "table contains itself"})},
        {R"(local t = {1}; t[2] = t; return sys.json_encode(t))", json::array({nullptr, "table contains itself"})},
        {R"(local t = {}; local c = t; for i = 1, 200 do c.x = {}; c = c.x end
            local v, e = sys.json_encode(t); return v, e)",
         json::array({nullptr, "table nested deeper than 128 levels"})},
        {R"(local t = {}; local c = t; for i = 1, 100 do c.x = {}; c = c.x end
            return #sys.json_encode(t))",
         json::array({100 * 6 + 2})},
        {R"(local v, e = sys.json_decode(string.rep('[', 200) .. string.rep(']', 200)); return v, e ~= nil)",
         json::array({nullptr, true})},
        {R"(return sys.json_encode({1, 2, x = 3}))", json::array({nullptr, "table mixes array elements and other keys"})},
        {R"(return sys.json_encode({[1.5] = 1}))", json::array({nullptr, "object keys must be strings"})},
        {R"(return sys.json_encode(print))", json::array({nullptr, "cannot convert a function value to JSON"})},
        {R"(return sys.json_encode("\xff"))", json::array({nullptr, "string is not valid UTF-8"})},
        // An array whose last elements are nulls keeps its length after a change.
        {R"(local t = sys.json_decode('[1,null,null]'); t[1] = 7; return sys.json_encode(t))",
         json::array({"[7,null,null]", nullptr})},
    };
    for (const auto& c : cases) {
        put("/out", nullptr);
        action(fmt::format("local r = table.pack((function() {} end)()); "
                           "local a = sys.json_decode('[' .. string.rep('null,', r.n - 1) .. 'null]');"
                           "for i = 1, r.n do a[i] = r[i] end; sys.set('/out', a)",
                           c.script));
        EXPECT_EQ(at("/out"), c.want) << c.script << "\n" << log_text();
    }
    take_log();
}

TEST(LuaSys, ModelFunctions) {
    put("/m", json::parse(R"({"b":{"x":1},"a":[1,null,3],"f":false,"z":0,"n":null,"s":"t"})"));
    const struct {
        const char* script;
        json want;
    } cases[] = {
        {"return sys.get('/m/missing', 'd')", "d"},
        {"return sys.get('/m/n', 'd')", "d"},
        {"return sys.get('/m/f', 'd')", false},
        {"return sys.get('/m/z', 'd')", 0},
        {"return sys.get('/m/missing')", "<absent>"},  // nil: the write removes /out
        {"return sys.get('/m/a')", json::array({1, nullptr, 3})},
        {"return sys.keys('/m/a')", json::array({"0", "1", "2"})},
        {"return sys.keys('/m/b')", json::array({"x"})},
        {"return sys.keys('/m')", json::array({"a", "b", "f", "s", "z"})},
        {"return sys.keys('/m/s')", json::array()},
        {"return sys.keys('/nowhere')", json::array()},
        {"return sys.get(5, 'number paths convert')", "number paths convert"},
        {"return select(2, pcall(sys.get, {}))",
         "bad argument #1 (expected string or number, got table)"},
    };
    for (const auto& c : cases) {
        put("/out", "<unset>");
        action(fmt::format("local v = (function() {} end)(); sys.set('/out', v)", c.script));
        // An empty table made by sys.keys has no marker: compare as text.
        json got = at("/out");
        if (got.is_object() && got.empty()) got = json::array();
        EXPECT_EQ(got, c.want) << c.script << "\n" << log_text();
    }

    // Writes: force by truthiness, a value that cannot convert writes nothing,
    // the persist check refuses and its message reaches the script.
    put("/w", 1);
    action("sys.set('/w', 2, 0); sys.set('/w2', 10/2)");
    EXPECT_EQ(at("/w"), 2);
    EXPECT_TRUE(at("/w2").is_number_float());
    action("local ok, e = pcall(sys.set, '/w', {1, print}); sys.set('/w3', e)");
    EXPECT_EQ(at("/w"), 2);
    EXPECT_EQ(at("/w3"), "cannot convert a function value to JSON");
    action("local ok, e = pcall(sys.set, '/persist/status', 1); sys.set('/w4', ok)");
    EXPECT_EQ(at("/w4"), false);
    action("local ok, e = pcall(sys.http, 'x'); sys.set('/w5', e)");
    EXPECT_EQ(at("/w5"), "sys.http: expected table");
    take_log();
}

// sys.mail checks the whole request before it takes a permit, and a request
// the builder refuses gives its permit back. The calls come from a line of
// script (not straight from pcall), so a position in front of the text shows.
TEST(LuaSys, MailRefusals) {
    action(R"(
        local function try(req) return select(2, pcall(function() sys.mail(req) end)) end
        sys.set('/mail/raised', {
            try(5), try({subject = ' '}), try({subject = {}}),
            try({subject = 's', body = string.rep('x', 65537)}), try({subject = 's', id = 'a/b'}),
            try({subject = 's', to = {'a@b.c', 1}}), try({subject = 's', to = true}),
            try({subject = 's', attachment = 'x'}), try({subject = 's', attachment = {name = 'a'}}),
            try({subject = 's', attachment = {name = 'a', content = string.rep('x', 262145)}}),
            try({subject = 's', attachment = {name = {}, content = 'x'}})})
        sys.set('/mail/unset', {sys.mail({subject = 's', body = string.rep('x', 65536), to = 'a@b.c'})})
    )");
    EXPECT_EQ(at("/mail/raised"),
              json({"sys.mail: expected table", "sys.mail: subject is missing", "sys.mail: subject must be a string",
                    "sys.mail: message body is too big (limit 65536 bytes)", "sys.mail: id contains '/'",
                    "sys.mail: to must be strings", "sys.mail: to must be a string or a table",
                    "sys.mail: attachment must be a table", "sys.mail: attachment content must be a string",
                    "sys.mail: attachment is too big (limit 262144 bytes)",
                    "sys.mail: attachment name must be a string"}))
        << log_text();
    EXPECT_EQ(at("/mail/unset"), json({false, "not_configured", "email is not set up"}));
    put("/system/mail/conf", {{"server", "127.0.0.1"}, {"from", "box@example.com"}});
    action(R"(
        sys.set('/mail/after', {select(2, pcall(function() sys.mail({subject = 's', to = 'a@b.c;nobody'}) end))})
        sys.set('/mail/badname', {select(2, pcall(function()
            sys.mail({subject = 's', to = 'a@b.c', attachment = {name = string.rep('\x9d', 400), content = 'x'}})
        end))})
        sys.set('/mail/none', {sys.mail({subject = 's'})})
    )");
    EXPECT_EQ(at("/mail/after"), json({"sys.mail: recipient address is not valid: nobody"}));
    EXPECT_EQ(at("/mail/badname"), json({"sys.mail: attachment file name is not valid UTF-8"}));
    EXPECT_EQ(at("/mail/none"), json({false, "no_recipients", "no recipient given and no default recipients are set"}));
    EXPECT_EQ(mail::mail_send_gate().available(), 4u);
    put("/system/mail/conf", nullptr);
    take_log();
}

TEST(LuaSandbox, WhatARuleSees) {
    action(R"(
        local names = {"_G", "dofile", "load", "loadfile", "require", "setmetatable", "getmetatable", "rawget",
                       "rawset", "rawequal", "rawlen", "coroutine", "package", "io"}
        local present = {}
        for _, n in ipairs(names) do if _ENV[n] ~= nil then present[#present + 1] = n end end
        if os.execute ~= nil or os.getenv ~= nil or os.remove ~= nil or os.exit ~= nil then
            present[#present + 1] = "os" end
        if type(os.time()) ~= "number" or type(os.date("%Y")) ~= "string" or type(os.clock()) ~= "number" then
            present[#present + 1] = "os.time" end
        if string.format("%d", 3) ~= "3" or math.floor(2.5) ~= 2 or utf8.char(72) ~= "H" then
            present[#present + 1] = "libs" end
        sys.set('/sandbox', sys.json_encode(present))
    )");
    EXPECT_EQ(at("/sandbox"), "{}") << log_text();

    // No binary chunks, even through a string the script built itself.
    action("local ok = pcall(string.dump, function() end); sys.set('/dump', ok)");
    EXPECT_EQ(at("/dump"), true);
    take_log();
}

// os.time() and os.date() read the wall clock; one that cannot be read
// raises in the script rather than give 1970. Given a time, they need none.
TEST(LuaSandbox, UnreadableClockRaises) {
    set_wall_clock_source([](timespec*) {
        errno = EOVERFLOW;
        return -1;
    });
    action(R"(
        local out = {}
        for _, f in ipairs({function() return os.time() end, function() return os.date('%Y') end,
                            function() return os.date() end,
                            function() return os.time({year = 2040, month = 3, day = 1, hour = 0}) > 2 ^ 31 end,
                            function() return os.date('!%Y', 2214208800) end}) do
            local ok, v = pcall(f)
            out[#out + 1] = tostring(ok) .. ' ' .. tostring(v)
        end
        sys.set('/clock/failing', out)
    )");
    set_wall_clock_source(nullptr);
    const json got = at("/clock/failing");
    ASSERT_TRUE(got.is_array() && got.size() == 5) << got << log_text();
    const std::string overflow = std::strerror(EOVERFLOW);
    EXPECT_NE(got[0].get<std::string>().find("false os.time: the clock cannot be read: " + overflow), std::string::npos)
        << got;
    EXPECT_NE(got[1].get<std::string>().find("false os.date: the clock cannot be read: "), std::string::npos) << got;
    EXPECT_NE(got[2].get<std::string>().find("false os.date: the clock cannot be read: "), std::string::npos) << got;
    EXPECT_EQ(got[3], "true true");
    EXPECT_EQ(got[4], "true 2040");
    action("sys.set('/clock/back', {os.time() > 1600000000, #os.date('%Y')})");
    EXPECT_EQ(at("/clock/back"), json({true, 4}));
    take_log();
}

TEST(LuaEngineTest, ErrorsAreLoggedWithChunkNames) {
    take_log();
    run_lua_action(901, 0, "error('boom')", "/p", 1);
    run_lua_action(901, 1, "this is not lua", "/p", 1);
    const auto log = take_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, R"([string "rule[901]/then[0]"]:1: boom)");
    EXPECT_EQ(log[0].id, 901u);
    EXPECT_NE(log[1].message.find(R"([string "rule[901]/then[1]"]:1:)"), std::string::npos) << log[1].message;
}

// A script that allocates without bound hits the engine's cap and fails;
// the process and the engine go on.
TEST(LuaEngineTest, MemoryCap) {
    SKIP_WHERE_THE_CLOCK_COMES_FIRST();
    take_log();
    // Large pieces, so the cap comes long before the time limit, also under
    // emulation; they repeat a long string, as string.rep copies once per repetition.
    run_lua_action(902, 0,
                   "local k = string.rep('x', 1 << 10) local t = {} "
                   "for i = 1, 1e9 do t[i] = string.rep(k, 1 << 6) .. i end",
                   "/p", 1);
    run_lua_action(902, 1, "local s = string.rep('x', 1 << 30)", "/p", 1);
    run_lua_action(902, 2,
                   "local k = string.rep('x', 1 << 10) local s = string.rep(k, 1 << 11, ',') .. string.rep(k, 1 << 11)",
                   "/p", 1);
    // A slow build (sanitizers, emulation) may add the slow-run warning of a
    // script; the three failures must be there either way.
    std::size_t failures = 0;
    for (const auto& l : take_log()) {
        if (l.message.find("not enough memory") != std::string::npos)
            ++failures;
        else
            EXPECT_NE(l.message.find("a rule should finish in under"), std::string::npos) << l.message;
    }
    EXPECT_EQ(failures, 3u);
    {
        auto run = lock_lua_engine(lua_engine(false));
        EXPECT_LE(lua_engine(false).mem_used, kLuaMemoryLimit);
    }
    action("sys.set('/after_oom', 'alive')");
    EXPECT_EQ(at("/after_oom"), "alive");
}

// The guard stops a script that never ends, also one that catches the error.
TEST(LuaEngineTest, RunGuardStopsEndlessScripts) {
    take_log();
    const auto start = std::chrono::steady_clock::now();
    run_lua_action(903, 4, "while true do end", "/p", 1);
    run_lua_action(903, 5,
                   "local ok, e = pcall(function() while true do end end); sys.set('/caught', e)\n"
                   "while true do end",
                   "/p", 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    auto log = take_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].message, "then[4]: execution timeout");
    EXPECT_EQ(at("/caught"), "then[5]: execution timeout");
    EXPECT_EQ(log[1].message, "then[5]: execution timeout");
    EXPECT_GE(elapsed, 1200ms);  // two runs of at least 600 ms
    EXPECT_LT(elapsed, 5s);

    // A run over the warning limit but under the deadline is only reported. The
    // release is timed from the run's start, seen in the model, to fall midway
    // between the two limits.
    std::thread release([] {
        EXPECT_TRUE(test_support::eventually([] { return at("/slow_started") == true; })) << "the run's start";
        std::this_thread::sleep_for(480ms);
        put("/go", true);
    });
    run_lua_action(903, 6,
                   "sys.set('/slow_started', true) while sys.get('/go') == nil do end sys.set('/slow_done', true)",
                   "/p", 1);
    release.join();
    EXPECT_EQ(at("/slow_done"), true);
    log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].message.starts_with("[rules] then[6] took ")) << log[0].message;
    EXPECT_TRUE(log[0].message.ends_with(" ms; a rule should finish in under 400 ms")) << log[0].message;
    EXPECT_EQ(log[0].id, 903u);
}

// With Lua built as C++, an error raised across a C++ frame runs the frame's
// destructors (ASan reports the leak otherwise).
struct Tracked {
    static inline int alive = 0;
    std::string text = std::string(100, 'x');  // heap-allocated
    Tracked() { ++alive; }
    ~Tracked() { --alive; }
};
int raise_with_live_string(lua_State* L) {
    Tracked t;
    std::string s = "a live string long enough to live on the heap: " + t.text;
    return luaL_error(L, "raised with %d tracked", Tracked::alive);
}
TEST(LuaEngineTest, ErrorsUnwindCppFrames) {
    lua_State* L = luaL_newstate();
    lua_pushcfunction(L, raise_with_live_string);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "raised with 1 tracked");
    EXPECT_EQ(Tracked::alive, 0);
    lua_close(L);
}

// --------------------------------------------------------------------- rules

void start(std::uint64_t id, const char* script, json settings = json::object(), bool slow = false,
           std::optional<std::string> name = std::nullopt) {
    LuaRule rule;
    rule.script = script;
    rule.slow = slow;
    rule.settings = std::move(settings);
    start_lua_rule(id, name, rule);
}

std::size_t timers_of(std::uint64_t rule_id) {
    LuaEngine& e = lua_engine(false);
    std::lock_guard lock(e.timers_mu);
    std::size_t n = 0;
    for (const auto& [id, t] : e.timers) n += t.rule_id == rule_id;
    return n;
}

TEST(LuaRules, ContextAndSubscribe) {
    take_log();
    start(10, R"(
        g = "ten"
        sys.set('/r10/ctx', {id = rule.id, name = rule.name, limit = rule.settings.limit,
                             nested = rule.settings.nested, empty = next(rule.settings) == nil})
        rule.subscribe('/r10/in', function(path, new, old)
            sys.set('/r10/seen', {path = path, new = new, old = old, g = g})
        end)
    )", json::parse(R"({"limit": 5, "nested": {"a": [1, 2]}, "gone": null})"), false, "Ten");
    start(11, R"(
        sys.set('/r11/ctx', {name = rule.name, empty = next(rule.settings) == nil, g = g == nil})
        g = "eleven"
    )");
    EXPECT_EQ(at("/r10/ctx"),
              json::parse(R"({"id":10,"name":"Ten","limit":5,"nested":{"a":[1,2]},"empty":false})"));
    EXPECT_EQ(at("/r11/ctx"), json::parse(R"({"name":"","empty":true,"g":true})"));
    put("/r10/in", 1);
    EXPECT_TRUE(wait_for("/r10/seen", json::parse(R"({"path":"/r10/in","new":1,"g":"ten"})"))) << at("/r10/seen");
    put("/r10/in", 2);
    EXPECT_TRUE(wait_for("/r10/seen", json::parse(R"({"path":"/r10/in","new":2,"old":1,"g":"ten"})")));
    EXPECT_EQ(log_text(), "");
}

TEST(LuaRules, ErrorMessages) {
    take_log();
    start(12, R"(
        rule.error("   ")
        rule.error(" \u{00A0}hello\t", "some detail")
        rule.error(string.rep("m", 300))
        rule.error(7)
    )");
    auto log = take_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].message, "(no message)");
    EXPECT_EQ(log[1].message, "hello");
    EXPECT_EQ(log[1].detail, "some detail");
    EXPECT_EQ(log[2].message, std::string(200, 'm') + "\xE2\x80\xA6");
    EXPECT_EQ(log[3].message, "7");
    for (const auto& l : log) EXPECT_EQ(l.id, 12u);
}

// A script's error text reaches the rules' log with its control bytes
// encoded: it can neither break a console line nor forge one.
TEST(LuaRules, ErrorTextsLoggedWithoutControlBytes) {
    take_log();
    start(13, "error('a\\nb\\tc\\27[31m\\127 d', 0)");
    const auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].message.find("a%0Ab%09c%1B[31m%7F d"), std::string::npos) << log[0].message;
    for (const unsigned char c : log[0].message) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << log[0].message;
}

TEST(LuaRules, InitFailuresRollBack) {
    take_log();
    start(13, "rule.setInterval(function() end, 100)\nrule.subscribe('/r13', function() end)\nerror('boom')");
    start(14, "local x = ");
    start(15, "while true do end");
    auto log = take_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].message, R"([rules] lua rule init failed: [string "rule[13]/lua"]:3: boom)");
    EXPECT_EQ(log[0].id, 13u);
    EXPECT_NE(log[1].message.find(R"([rules] lua rule init failed: [string "rule[14]/lua"]:1:)"), std::string::npos);
    EXPECT_EQ(log[2].message, "[rules] lua rule init failed: init: execution timeout");
    EXPECT_EQ(timers_of(13), 0u);
    LuaEngine& e = lua_engine(false);
    {
        std::lock_guard lock(e.callbacks_mu);
        for (const auto& [id, c] : e.callbacks) EXPECT_NE(c.rule_id, 13u);
    }
    std::lock_guard lock(e.envs_mu);
    EXPECT_EQ(e.envs.count(13), 0u);
    EXPECT_EQ(e.envs.count(15), 0u);
}

TEST(LuaRules, Timers) {
    take_log();
    start(16, R"(
        count = 0
        once = rule.setTimeout(function() sys.set('/r16/once', true) end, "0")
        every = rule.setInterval(function() count = count + 1; sys.set('/r16/count', count) end, 20)
        sys.set('/r16/ids', {once, every})
        local ok, e = pcall(rule.setTimeout, function() end, -1)
        sys.set('/r16/bad', ok)
        rule.subscribe('/r16/clear', function(_, v)
            sys.set('/r16/cleared', {rule.clearTimer(v), rule.clearTimer(v)})
        end)
    )");
    EXPECT_EQ(at("/r16/bad"), false);
    start(17, R"(
        rule.subscribe('/r17/clear', function(_, v) sys.set('/r17/cleared', rule.clearTimer(v)) end)
        rule.subscribe('/r17/ping', function(_, v) sys.set('/r17/pong', v) end)
    )");
    const json ids = at("/r16/ids");
    ASSERT_TRUE(ids.is_array()) << log_text();
    // 4 ticks are 44 ms: below the 50 ms floor of both timers.
    chronel::process_expirations(4);
    // The engine runs its events in order: once the change queued after the
    // ticks has run, a timer those ticks had fired would have run too.
    put("/r17/ping", 1);
    ASSERT_TRUE(wait_for("/r17/pong", 1));
    EXPECT_EQ(at("/r16/once"), "<absent>");
    chronel::process_expirations(1);
    EXPECT_TRUE(wait_for("/r16/once", true));
    EXPECT_TRUE(wait_for("/r16/count", 1));
    chronel::process_expirations(5);
    EXPECT_TRUE(wait_for("/r16/count", 2));
    EXPECT_EQ(timers_of(16), 1u);  // the one-shot timer is forgotten after its run

    put("/r17/clear", ids[1]);  // another rule's timer: refused
    EXPECT_TRUE(wait_for("/r17/cleared", false));
    put("/r16/clear", ids[1]);
    EXPECT_TRUE(wait_for("/r16/cleared", json::array({true, false})));
    put("/r16/clear", ids[0]);  // the one-shot timer, already run
    EXPECT_TRUE(wait_for("/r16/cleared", json::array({false, false})));
    EXPECT_EQ(timers_of(16), 0u);
    const auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message,
              fmt::format("[rules] clearTimer: timer {} belongs to rule 16, not cancelled", ids[1].get<int>()));
    EXPECT_EQ(log[0].id, 17u);
}

TEST(LuaRules, SlowEngineAndCallbackTimeout) {
    take_log();
    ::testing::internal::CaptureStdout();
    start(18, "rule.subscribe('/r18', function() while true do end end)", json::object(), true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[rules] id[18] started, may run slowly\n");
    start(19, R"(
        rule.subscribe('/r19', function() while true do end end)
        rule.subscribe('/p19/ping', function(_, v) sys.set('/p19/pong', v) end)
    )");
    put("/r19", 1);
    // A change queued behind the endless run: once it has run, whatever the
    // engine logs for the run is in.
    put("/p19/ping", 1);
    ASSERT_TRUE(wait_for("/p19/pong", 1));
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u);  // no slow-run warning after a time-out
    EXPECT_EQ(log[0].message, "[rules] lua callback: callback: execution timeout");
    EXPECT_EQ(log[0].id, 19u);
}

// The worker's CPU time as a test sets it: its own work (the wall clock) or a
// core busy with other work (no time at all).
std::chrono::nanoseconds cpu_as_wall() { return std::chrono::steady_clock::now().time_since_epoch(); }
std::chrono::nanoseconds cpu_starved() { return {}; }

void set_thread_cpu(std::chrono::nanoseconds (*clock)()) {
    LuaEngine& engine = lua_engine(false);
    auto run = lock_lua_engine(engine);
    engine.thread_cpu = clock;
}

// A rule whose callbacks the guard stops kGuardStopsInARow times in a row is
// stopped for a pause: its events are passed over, then it runs again and
// says so. A run that ends in time starts the count again. The pause doubles
// only when the stopped runs were the rule's own work. The other rules of the
// engine go on.
TEST(LuaRules, ARuleTheGuardStopsTimeAfterTimeIsPaused) {
    static_assert(kGuardStopsInARow == 3);
    LuaEngine& engine = lua_engine(false);
    const milliseconds base_pause = engine.base_pause;
    {
        auto run = lock_lua_engine(engine);
        engine.base_pause = std::chrono::hours(1);
    }
    set_thread_cpu(cpu_as_wall);
    take_log();
    start(21, R"(
        rule.subscribe('/r21', function(_, loops)
            if loops then while true do end end
            sys.set('/c21', (sys.get('/c21') or 0) + 1)
        end)
        rule.subscribe('/a21', function()
            rule.setTimeout(function() sys.set('/t21', true) end, 100)
        end)
        rule.setInterval(function() end, 1000000)
    )", json::object(), false, "runaway");
    start(22, "rule.subscribe('/p22/ping', function(_, v) sys.set('/p22/pong', v) end)");
    int ping = 0;
    // Once a change queued behind the others has run, the others have too.
    const auto settle = [&] {
        put("/p22/ping", ++ping);
        return wait_for("/p22/pong", ping);
    };
    const Logged timeout{21, "[rules] lua callback: callback: execution timeout", std::nullopt};
    const auto same = [](const std::vector<Logged>& got, const std::vector<Logged>& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i].id != want[i].id || got[i].message != want[i].message) return false;
        return true;
    };
    const std::string reason = "its callbacks ran into the 600 ms time limit 3 times in a row";
    const auto stopped = [&](int seconds) {
        return Logged{21, fmt::format("[rules] lua rule 'runaway' stopped: {}; it runs again in {} s", reason, seconds),
                      std::nullopt};
    };
    const auto end_pause = [&] {
        auto run = lock_lua_engine(engine);
        engine.rule_runs[21].paused_until = std::chrono::steady_clock::now();
    };
    const auto loop = [&](int times) {
        for (int i = 0; i < times; ++i) put("/r21", true);
    };

    for (bool loops : {true, true, false, true, true}) put("/r21", loops);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(same(take_log(), {timeout, timeout, timeout, timeout})) << log_text();
    EXPECT_EQ(at("/rules/status/21/stopped"), "<absent>");

    // A one-shot timer armed now (a run in time: the count starts again)
    // fires once the three runs that stop the rule are queued.
    put("/a21", 1);
    ASSERT_TRUE(settle());
    loop(3);
    chronel::process_expirations(10);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(same(take_log(), {timeout, timeout, timeout, stopped(3600)})) << log_text();
    EXPECT_EQ(at("/rules/status/21/stopped"), reason);
    put("/r21", false);  // passed over while the pause lasts
    ASSERT_TRUE(settle());
    ASSERT_TRUE(test_support::eventually([&] {
        auto run = lock_lua_engine(engine);
        return engine.rule_runs[21].deferred.size() == 1;
    }));
    EXPECT_EQ(timers_of(21), 2u);
    EXPECT_TRUE(take_log().empty()) << log_text();
    EXPECT_EQ(at("/c21"), 1);
    EXPECT_EQ(at("/t21"), "<absent>");  // the one-shot waits for the pause's end

    // After the pause: a line, the status cleared, the change and the
    // one-shot run. Stopped again at once, for its own work: twice the pause.
    end_pause();
    put("/r21", false);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(wait_for("/t21", true));
    EXPECT_TRUE(same(take_log(), {{21, "[rules] lua rule 'runaway' runs again after a pause of 3600 s", std::nullopt}}))
        << log_text();
    EXPECT_EQ(at("/c21"), 2);
    EXPECT_EQ(timers_of(21), 1u);  // the one-shot forgotten after its run
    EXPECT_EQ(at("/rules/status/21/stopped"), "<absent>");
    loop(3);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(same(take_log(), {timeout, timeout, timeout, stopped(3600)})) << log_text();  // a run in time between
    end_pause();
    loop(3);
    ASSERT_TRUE(settle());
    EXPECT_EQ(take_log().back().message, stopped(7200).message) << log_text();

    // Runs stopped while the core was busy with other work: the first pause.
    end_pause();
    set_thread_cpu(cpu_starved);
    loop(3);
    ASSERT_TRUE(settle());
    EXPECT_EQ(take_log().back().message, stopped(3600).message) << log_text();

    set_thread_cpu(thread_cpu_time);
    {
        auto run = lock_lua_engine(engine);
        engine.base_pause = base_pause;
    }
}

// A full queue drops events: the first drop is reported at once, the next
// ones within 10 s are only counted.
TEST(LuaRules, FullQueueDropsAndReports) {
    take_log();
    ::testing::internal::CaptureStdout();
    start(20, R"(
        local busy = true
        rule.subscribe('/r20', function(_, v)
            if busy then
                busy = false
                sys.set('/r20_started', true)
                while sys.get('/r20_release') == nil do end
            end
            sys.set('/r20_last', v)
        end)
    )", json::object(), true);
    ::testing::internal::GetCapturedStdout();
    put("/r20", 0);
    ASSERT_TRUE(wait_for("/r20_started", true));
    for (int i = 1; i <= 131; ++i) put("/r20", i);  // 128 wait, 3 are dropped
    put("/r20_release", true);
    EXPECT_TRUE(wait_for("/r20_last", 128));
    const auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message,
              "[rules] dropped 1 lua event(s) (slow engine), newest a change: queue full, rule cannot keep up");
    EXPECT_EQ(log[0].id, 20u);
    LuaEngine& e = lua_engine(true);
    std::lock_guard lock(e.drops_mu);
    EXPECT_EQ(e.drop_count, 2u);
}

// ------------------------------------------------------------- hostile scripts

// The guarded library gives what the stock library gives: every case runs in
// a stock interpreter and in one with the guarded functions, results (or
// error texts) compared.
std::vector<std::string> results_of(lua_State* L, const std::string& expression) {
    std::vector<std::string> out;
    const int top = lua_gettop(L);
    const std::string chunk = "return " + expression;
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        out.push_back(std::string("error: ") + lua_tostring(L, -1));
    } else {
        for (int i = top + 1; i <= lua_gettop(L); ++i) {
            std::size_t n = 0;
            const char* text = lua_type(L, i) == LUA_TTABLE ? "table" : luaL_tolstring(L, i, &n);
            out.push_back(std::string(luaL_typename(L, i)) + ":" + std::string(text, n));
            if (lua_type(L, i) != LUA_TTABLE) lua_pop(L, 1);
        }
    }
    lua_settop(L, top);
    return out;
}

lua_State* plain_state(bool guarded) {
    lua_State* L = luaL_newstate();
    *static_cast<void**>(lua_getextraspace(L)) = nullptr;  // no engine: no deadline
    luaL_openlibs(L);
    if (guarded) {
        lua_pushcfunction(L, [](lua_State* S) {
            lua_guard_library(S, lua_run_meter());
            return 0;
        });
        lua_call(L, 0, 0);
    }
    return L;
}

TEST(LuaLibrary, SameResultsAsTheStockFunctions) {
    const char* cases[] = {
        // find and match
        "string.find('hello world', 'o w')", "string.find('hello', 'l+')", "string.find('a.b', '.', 1, true)",
        "string.find('abc', 'b', -1)", "string.find('abc', 'b', -10)", "string.find('abc', '', 10)",
        "string.find('abc', '', 4)", "string.find('', '')", "string.find('abc', '^b')", "string.find('abc', '^a')",
        "string.find('aaa', 'a-$')", "string.find('key = value', '(%w+)%s*=%s*(%w+)')",
        "string.find('THE (quick) fox', '%((%a+)%)')", "string.find('  x', '^%s*()')", "string.find('f(a(b)c)d', '%b()')",
        "string.find('THE (quick) fox', '%f[%a]%a+', 5)", "string.find('hello', '()ll()')", "string.find('x]', '[%]]')",
        "string.find('a]b', '[]]')", "string.find('a-b', '[a-]+')", "string.find('a^b', '[^^]+', 2)",
        "string.find('abc1', '[^%a]')", "string.find('abcabc', '(abc)%1')", "string.find('abab', '(a)(b)%2')",
        "string.find('\\0a\\0', '%z', 2)", "string.find('aZ\\0', '%Z+')", "string.find('x.y', '%.')",
        "string.find('a+b', 'a+b', 1, true)", "string.find(12345, 34)", "string.find('ab', 'b', 3)",
        "string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')", "string.match('hello', '.-(l+)(.*)')",
        "string.match('  trim  ', '^%s*(.-)%s*$')", "string.match('abc', '()')", "string.match('x=1, y=2', '(%w)=(%d)', 5)",
        "string.match('[[x]]', '%[(%b[])%]')", "string.match('aaa', '^(a*)$')", "string.match('hello', 'l?l?o')",
        "string.match('THE END', '%u+ %u+$')", "string.match('a\\tb', '%c')", "string.match('x', '%x*')",
        "string.match('A1_ b', '[%w_]+')", "string.match('--a--', '%-+(.-)%-+')", "string.match('ab', '(a)()')",
        // pattern errors
        "pcall(string.find, 'a', '%')", "pcall(string.find, 'a', '[a')", "pcall(string.find, 'a', '[')",
        "pcall(string.find, 'a', '(()')", "pcall(string.find, 'a', '%1')", "pcall(string.find, 'a', ')')",
        "pcall(string.find, 'a', '%b')", "pcall(string.find, 'a', '%ba')", "pcall(string.find, 'a', '%f')",
        "pcall(string.find, 'a', '%fa')", "pcall(string.find, 'a', '(a)%2')", "pcall(string.find, 'a', '%0')",
        "pcall(string.find, 'a', string.rep('(', 33) .. 'a' .. string.rep(')', 33))",
        "pcall(string.find, string.rep('a', 300), string.rep('a?', 300))", "pcall(string.match, 'a', '[%')",
        "pcall(string.find)", "pcall(string.find, 'a')", "pcall(string.find, 'a', {})", "pcall(string.find, 'a', 'a', 'x')",
        // gmatch
        "(function() local r = {} for k, v in string.gmatch('a=1, b=2, c=3', '(%w+)=(%w+)') do r[#r + 1] = k .. v end "
        "return table.concat(r, ',') end)()",
        "(function() local r = {} for p in string.gmatch('abc', '()') do r[#r + 1] = p end return table.concat(r, ',') end)()",
        "(function() local r = {} for w in string.gmatch('aaa', '^a') do r[#r + 1] = w end return #r end)()",
        "(function() local r = {} for w in string.gmatch('abcabc', 'b', 3) do r[#r + 1] = w end return #r end)()",
        "(function() local r = {} for w in string.gmatch('abc', '()', 10) do r[#r + 1] = w end return #r end)()",
        "(function() local r = {} for w in string.gmatch('one two  three', '%a*') do r[#r + 1] = '<' .. w .. '>' end "
        "return table.concat(r) end)()",
        // gsub
        "string.gsub('hello world', 'o', '0')", "string.gsub('hello world', 'o', '0', 1)", "string.gsub('hello', '', '-')",
        "string.gsub('abc', '%w', '%0%0')", "string.gsub('abc', '(%w)', '%1-')", "string.gsub('hello world', '(%w+)', '<%1>')",
        "string.gsub('abc', 'b', '%%')", "pcall(string.gsub, 'abc', 'b', '%2')", "pcall(string.gsub, 'abc', 'b', '%x')",
        "pcall(string.gsub, 'abc', 'b', 'x%')", "string.gsub('abc', 'b', {b = 'B'})", "pcall(string.gsub, 'abc', '%w', {a = 1, b = true})",
        "string.gsub('abc', '%w', string.upper)", "string.gsub('abc', '%w', function() return nil end)",
        "string.gsub('abc', 'b', 5)", "pcall(string.gsub, 'abc', 'b')", "string.gsub('abc', '^a', 'x')",
        "string.gsub('aaa', '^a', 'x')", "string.gsub('a,b,,c', ',', ';', -1)", "string.gsub('abc', '()b', '%1')",
        "pcall(string.gsub, 'abc', 'b', '%0', 1.5)", "string.gsub('abc', '', '%0', 2)", "string.gsub('hello', 'l*', 'L')",
        "string.gsub('abc', '(a)(b)(c)', '%3%2%1')", "string.gsub('x y', '%s', {})", "pcall(string.gsub, 'x', 'x', {x = {}})",
        "pcall(string.gsub, 'x', '(x', 'y')", "string.gsub('a.b', '%.', '%%')",
        "('x'):rep(3)", "('hello'):gsub('l', 'L')", "('k=v'):match('(%w)=(%w)')",
        // rep
        "string.rep('ab', 3)", "string.rep('ab', 3, ',')", "string.rep('', 5)", "string.rep('x', 0)", "string.rep('x', -1)",
        "string.rep('x', 1, 'sep')", "string.rep('', 1000)", "string.rep('', 1000, '')", "#string.rep('a', 1000, 'b')",
        "pcall(string.rep, 'x', 2^31)", "pcall(string.rep, 'ab', 2^62)", "pcall(string.rep, 'x', 1.5)", "pcall(string.rep)",
        "pcall(string.rep, 'x', 2^30, 'y')",
        // table.move, concat, unpack, insert, remove
        "table.concat(table.move({1, 2, 3}, 1, 3, 2))", "table.concat(table.move({1, 2, 3}, 1, 3, 3, {}), ',', 3, 5)",
        "table.concat(table.move({1, 2, 3}, 2, 1, 1))", "pcall(table.move, {}, 1, math.maxinteger, 2)",
        "pcall(table.move, {}, 1, 2, math.maxinteger)", "pcall(table.move, {}, -1, math.maxinteger, 1)",
        "pcall(table.move, 1, 1, 1, 1)", "pcall(table.move, {}, 1, 1, 1, 5)", "table.concat(table.move({1, 2, 3, 4}, 2, 4, 1))",
        "table.concat({1, 2, 3})", "table.concat({1, 2, 3}, ', ')", "table.concat({1, 2, 3}, ',', 2, 3)",
        "pcall(table.concat, {1, {}, 3})", "table.concat({}, ',', 1, 0)", "pcall(table.concat, {'a'}, ',', 1, 2)",
        "table.concat({1.5, 2}, '-')", "pcall(table.concat, nil)", "pcall(table.concat, {}, {})", "table.concat({'a', 'b'}, 3)",
        "table.unpack({1, 2, 3})", "table.unpack({1, 2, 3}, 2)", "table.unpack({1, 2, 3}, 2, 5)", "table.unpack({}, 1, 0)",
        "pcall(table.unpack, {}, 1, 1e8)", "pcall(table.unpack, {}, math.mininteger, math.maxinteger)",
        "pcall(table.unpack, nil)", "select('#', table.unpack({}, 1, 3))",
        "(function() local t = {1, 2, 3} table.insert(t, 1, 0) table.insert(t, 5) return table.concat(t, ',') end)()",
        "pcall(table.insert, {1}, 10, 1)", "pcall(table.insert, {1})", "pcall(table.insert, {1}, 1, 2, 3)",
        "pcall(table.insert, {1}, 0, 2)", "pcall(table.insert, nil, 1)", "pcall(table.insert, {1}, 'x', 2)",
        "(function() local t = {1, 2, 3, 4} local a = table.remove(t) local b = table.remove(t, 1) "
        "return a, b, table.concat(t, ',') end)()",
        "table.remove({})", "table.remove({}, 0)", "pcall(table.remove, {1, 2}, 5)", "table.remove({1, 2}, 3)",
        "pcall(table.remove, 'x')",
        // sort
        "(function() local t = {3, 1, 2} table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {'b', 'a', 'c', 'B'} table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {3, 1, 2} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',') end)()",
        "pcall(table.sort, {1, 'x'})", "pcall(table.sort, {}, 5)", "pcall(table.sort, {1, 2}, 5)", "pcall(table.sort, nil)",
        "pcall(table.sort, {{}, {}})", "pcall(table.sort, {3, 2, 1}, function() error('cmp') end)",
        "(function() local t, x = {}, 7 for i = 1, 300 do x = (x * 1103515245 + 12345) % 2147483648 t[i] = x end "
        "table.sort(t) local ok = true for i = 2, 300 do ok = ok and t[i - 1] <= t[i] end return ok, t[1], t[300] end)()",
        "(function() local t = {} for i = 1, 50 do t[i] = {k = (i * 37) % 50} end "
        "table.sort(t, function(a, b) return a.k < b.k end) local r = {} for i = 1, 50 do r[i] = t[i].k end "
        "return table.concat(r, ',') end)()",
        // metered stock functions: unchanged
        "string.format('%5.2f|%q|%s|%10s|%-3d|', 3.14159, 'a\\nb', 1, 'x', 7)", "pcall(string.format, '%d', 3.5)",
        "string.byte('hello', 1, -1)", "pcall(string.byte, 'x', 1, 1e7)", "string.char(72, 105)", "pcall(string.char, 256)",
        "string.upper('abc')", "string.lower('ABC')", "string.reverse('abc')", "string.sub('hello', 2, -2)", "pcall(string.sub)",
        "utf8.char(72, 8364)", "utf8.len('h\\u{20AC}')", "utf8.len('\\xff')", "utf8.codepoint('h\\u{20AC}', 1, -1)",
        "utf8.offset('h\\u{20AC}x', 3)", "tonumber('0x10')", "tonumber('z', 36)", "pcall(tonumber)", "select('#', 1, 2)",
        "select(2, 'a', 'b')", "select(-1, 'a', 'b')", "pcall(select, 0)", "os.date('!%Y', 0)",
        "string.unpack('i4', string.pack('i4', 7))", "string.packsize('i4i8')", "pcall(error, 'x')",
        "xpcall(error, function(m) return 'h:' .. m end, 'x')", "pcall(pcall)", "collectgarbage('count') > 0",
        "collectgarbage('isrunning')",
    };
    lua_State* stock = plain_state(false);
    lua_State* guarded = plain_state(true);
    for (const char* c : cases) EXPECT_EQ(results_of(guarded, c), results_of(stock, c)) << c;
    lua_close(stock);
    lua_close(guarded);
}

// Runs a script in the engine's interpreter under a guard named "hostile"
// with the engine's callback limit; the error text, empty on success.
std::string run_guarded(LuaEngine& engine, const std::string& script) {
    auto run = lock_lua_engine(engine);
    lua_State* L = engine.L;
    const int top = lua_gettop(L);
    std::string failure;
    if (luaL_loadbufferx(L, script.data(), script.size(), "hostile", "t") != LUA_OK) {
        failure = lua_tostring(L, -1);
    } else if (Status env = lua_sandbox(L); !env) {
        failure = env.error();
    } else {
        lua_setupvalue(L, -2, 1);
        RunGuard guard;
        start_run_guard(guard, engine, 1, "hostile", engine.limits.callback, std::nullopt);
        if (Status ran = rule_run_guard(guard, lua_call_protected(L, 0)); !ran) failure = ran.error();
    }
    lua_settop(L, top);
    return failure;
}

LuaEngine& short_engine() {
    // A fast-engine twin whose runs may last 100 ms, so each case is quick.
    static LuaEngine* engine =
        lua_engine_new(false, "lua-test", 8, {milliseconds(50), milliseconds(100), milliseconds(100)}).value();
    return *engine;
}

// Work done inside one library call (or a stream of costly ones) ends with
// the time-out error soon after the limit; the stock functions ran for hours
// or many times the limit.
TEST(LuaLibrary, DeadlineHoldsInsideLibraryCalls) {
    const char* scripts[] = {
        "table.move({}, 1, math.maxinteger // 2, 2)",
        "string.find(string.rep('a', 40), string.rep('a*', 12) .. 'b')",
        "string.match(string.rep('a', 40), string.rep('a-', 12) .. 'b')",
        "string.gsub(string.rep('a', 40), string.rep('a*', 12) .. 'b', '')",
        "for _ in string.gmatch(string.rep('a', 40), string.rep('a*', 12) .. 'b') do end",
        "string.find(string.rep('a', 40), string.rep('(a*)', 12) .. '%1b')",
        "while true do string.rep('', math.maxinteger) end",
        "while true do string.rep('', 2^62, '') end",
        "local s = string.rep('a', 1 << 20) while true do string.find(s, string.rep('a', 1 << 19) .. 'b', 1, true) end",
        "local s = string.rep('x', 1 << 20) local t = {} for i = 1, 4000 do t[i] = s end table.sort(t)",
        "local t = {} for i = 1, 3000 do t[i] = i end table.sort(t, function(a, b) while true do end end)",
        "while true do pcall(function() while true do end end) end",
        "while true do pcall(string.rep, '', math.maxinteger) end",
        "local t = {} for i = 1, 1e5 do t[i] = 'x' end while true do table.concat(t) end",
        "local t = {} for i = 1, 1e5 do t[i] = i end while true do table.insert(t, 1, 0) table.remove(t, 1) end",
        "local t = {} for i = 1, 5e4 do t[i] = i end while true do select('#', table.unpack(t)) end",
        "local s = string.rep('\\u{20AC}', 4e5) while true do utf8.len(s) end",
        "local t = {} for i = 1, 4e4 do t[i] = {} end while true do collectgarbage() end",
        "local s = string.rep('ab', 4e5) while true do s:gsub('a', '%0') end",
        // Not a library call: each concatenation costs a full collection near the cap.
        "local s = string.rep('x', 1 << 20) while true do local _ = s .. 'y' end",
        // Message handlers: Lua runs one with the hook off when the error came
        // from the hook, and each of these looped for ever in its handler.
        "xpcall(function() error('x') end, function() while true do end end)",
        "xpcall(function() while true do end end, function() while true do end end)",
        "xpcall(error, function() while true do pcall(function() while true do end end) end end, 'x')",
        "xpcall(error, function() table.move({}, 1, math.maxinteger // 2, 2) end, 'x')",
        "xpcall(function() xpcall(error, function() while true do end end) end, function() while true do end end)",
        "xpcall(error, function(m) if m == 'x' then error('y') end while true do end end, 'x')",
        "while true do xpcall(error, function() while true do end end) end",
    };
    LuaEngine& engine = short_engine();
    for (const char* script : scripts) {
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = run_guarded(engine, script);
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(failure.ends_with("hostile: execution timeout")) << script << ": " << failure;
        // 100 ms limit; the margin covers a loaded machine and sanitizers.
        EXPECT_LT(took, 1500ms) << script;
    }
    // The engine is usable afterwards, and a handler that ends still shapes the error.
    EXPECT_EQ(run_guarded(engine, "assert(string.find('abc', 'b') == 2)"), "");
    EXPECT_EQ(run_guarded(engine, "local ok, e = xpcall(error, function(m) return 'h:' .. m end, 'x')\n"
                                  "assert(not ok and e == 'h:x')"),
              "");
}

// A script that keeps catching the time-out cannot start another protected
// call after it; a caught error still leaves it the hook's grace.
TEST(LuaLibrary, CaughtTimeoutEndsTheRun) {
    LuaEngine& engine = short_engine();
    put("/caught2", nullptr);
    EXPECT_EQ(run_guarded(engine,
                          "local ok, e = pcall(table.move, {}, 1, math.maxinteger // 2, 2) sys.set('/caught2', e)\n"
                          "local ok2 = pcall(function() end) sys.set('/after', ok2)"),
              "[string \"hostile\"]:2: hostile: execution timeout");
    EXPECT_EQ(at("/caught2"), "hostile: execution timeout");
    EXPECT_EQ(at("/after"), "<absent>");
}

// Conversions count what they produce: a table reached twice per level (2^21
// values at 20 levels) is refused quickly, and nothing is written.
TEST(LuaSys, ConversionsAreBounded) {
    SKIP_WHERE_THE_CLOCK_COMES_FIRST();
    take_log();
    put("/big", nullptr);
    const struct {
        const char* script;
        json want;
    } cases[] = {
        {"local t = {1} for i = 1, 20 do t = {t, t} end return sys.json_encode(t)",
         json({nullptr, "value too large to convert: more than 65536 values"})},
        {"local t = {1} for i = 1, 20 do t = {t, t} end return pcall(sys.set, '/big', t)",
         json({false, "value too large to convert: more than 65536 values"})},
        {"local t = {} for i = 1, 20 do t = {a = t, b = t} end return pcall(sys.set, '/big', t)",
         json({false, "value too large to convert: more than 65536 values"})},
        {"local s = string.rep('x', 1 << 20) return sys.json_encode({s, s, s, s, s})",
         json({nullptr, "value too large to convert: more than 4194304 bytes of text"})},
                // The array is a value itself.
        {"local t = {} for i = 1, 65535 do t[i] = i end return #sys.json_encode(t)", json({382105})},
        {"local t = {} for i = 1, 65536 do t[i] = 0 end return sys.json_encode(t)",
         json({nullptr, "value too large to convert: more than 65536 values"})},
        {"return sys.json_decode('[' .. string.rep('0,', 70000) .. '0]')",
         json({nullptr, "value too large to convert: more than 65536 values"})},
        {"return sys.json_decode('{\"a\":[' .. string.rep('0,', 65533) .. '0]}').a[65534]", json::array({0})},
        {"return sys.json_decode('[\"a,b:c[{\\\\\"\", 1, true, null, -2.5e3]')[5]", json::array({-2500.0})},
    };
    for (const auto& c : cases) {
        put("/out", nullptr);
        const auto start = std::chrono::steady_clock::now();
        action(fmt::format("sys.set('/out', {{(function() {} end)()}})", c.script));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.script;
        EXPECT_EQ(at("/out"), c.want) << c.script << "\n" << log_text();
    }
    EXPECT_EQ(at("/big"), "<absent>");

    // Model to Lua: sys.get of a value past the bound raises, a change
    // callback is not called with it.
    json wide = json::array();
    for (int i = 0; i < 70000; ++i) wide.push_back(i);
    put("/wide", wide);
    action("local ok, e = pcall(sys.get, '/wide') sys.set('/out', {ok, e})");
    EXPECT_EQ(at("/out"), json({false, "value too large to convert: more than 65536 values"}));
    put("/wide", nullptr);
    take_log();
}

// One script's failure (the memory cap, a stopped or retuned collector)
// leaves the next one the whole cap.
TEST(LuaEngineTest, MemoryFairness) {
    const char* hogs[] = {
        "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end",
        "collectgarbage('stop') for i = 1, 3000 do local s = string.rep('x', 1000) .. i end",
        "collectgarbage('stop')",
        "collectgarbage('generational')",
        "collectgarbage('incremental', 1000, 10)",
    };
    // Limits long enough that only memory can make a run fail here.
    static LuaEngine* const engine_ptr =
        lua_engine_new(false, "lua-fair", 8, {milliseconds(2000), milliseconds(3000), milliseconds(3000)}).value();
    LuaEngine& engine = *engine_ptr;
    for (const char* hog : hogs) {
        run_guarded(engine, hog);
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(run_guarded(engine,
                                  "local t = {} for i = 1, 300 do t[i] = string.rep('y', 10000) .. i end "
                                  "assert(collectgarbage('isrunning'))"),
                      "")
                << hog;
    }
}

}  // namespace
}  // namespace tavik::rules
