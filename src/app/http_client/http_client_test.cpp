// The request checks, body conversion, the outcome classes, the retry rule
// with a fake world, and sys.http's refusals and caps through a Lua state.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rules/lua_api.hpp"

#include "http_client/http_client.hpp"
#include "http_client/request.hpp"
#include "rules/lua_http.hpp"
#include "test_support/fake_clock.hpp"

namespace tavik::http_client {
namespace {

TEST(HttpRequestChecks, Urls) {
    auto ok = parse_http_url("https://user:secret@example.com:8443/a/b?key=1#f");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->url, "https://user:secret@example.com:8443/a/b?key=1#f");
    EXPECT_EQ(ok->log_url, "https://example.com:8443/a/b#f");
    auto plain = parse_http_url("HTTP://Example.com");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->url, "http://Example.com/");
    // Blanks and bytes above 0x7F are encoded in every part, whatever the
    // libcurl version; a host must be ASCII.
    const std::pair<const char*, const char*> encoded[] = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://127.0.0.1:9/#a b", "http://127.0.0.1:9/#a%20b"},
        {"http://u ser:p w@h/", "http://u%20ser:p%20w@h/"},
        {"http://h/#\xff", "http://h/#%FF"},
        {"http://h/caf\xc3\xa9?q=\xc3\xa9 x#\xc3\xa9", "http://h/caf%C3%A9?q=%C3%A9%20x#%C3%A9"},
        {"http://\xc3\xa9:p@h/", "http://%C3%A9:p@h/"},
    };
    for (auto [in, want] : encoded) {
        auto got = parse_http_url(in);
        ASSERT_TRUE(got) << in << ": " << got.error();
        EXPECT_EQ(got->url, want) << in;
    }
    auto fragment = parse_http_url("http://u v@h/p?k=s s#a b");
    ASSERT_TRUE(fragment) << fragment.error();
    EXPECT_EQ(fragment->log_url, "http://h/p#a%20b");
    EXPECT_EQ(encode_unsafe("http://\xff/a b\r\n"), "http://%FF/a%20b%0D%0A");

    for (const char* bad : {"file:///etc/passwd", "ftp://h/x", "gopher://h/", "example.com/x", "/relative",
                            "http://", "", "http://h\r\nX: y/", "javascript:alert(1)", "http://\xff/x",
                            "http://h\xc3\xa9.example/", "http://h/a\x7f", "http://h/a\tb", "http://h/#a\nb"}) {
        EXPECT_FALSE(parse_http_url(bad)) << bad;
    }
    EXPECT_FALSE(parse_http_url(std::string_view("http://h/\0x", 11)));
}

TEST(HttpRequestChecks, MethodsNamesValues) {
    for (const char* m : {"GET", "POST", "PATCH", "M-SEARCH", "X_Y.Z~!"}) EXPECT_TRUE(parse_http_method(m)) << m;
    for (const char* m : {"", "GE T", "GET\r\n", "(", "P\xC3\x84"}) EXPECT_FALSE(parse_http_method(m)) << m;

    EXPECT_TRUE(valid_header_name("X-Api-Key"));
    for (const char* n : {"", "a b", "a:b", "a\nb", "caf\xC3\xA9", "a/b"}) EXPECT_FALSE(valid_header_name(n)) << n;

    EXPECT_TRUE(valid_header_value(""));
    EXPECT_TRUE(valid_header_value("a b\tc \xC3\xA9 ~!"));
    for (std::string_view v : {std::string_view("a\r\nX: y"), std::string_view("a\nb"), std::string_view("\x7F"),
                               std::string_view("a\0b", 3)})
        EXPECT_FALSE(valid_header_value(v));

    const std::pair<double, const char*> floats[] = {
        {1.5, "1.5"}, {2.0, "2"}, {0.1, "0.1"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000"}, {1e-7, "0.0000001"}};
    for (auto [v, text] : floats) EXPECT_EQ(float_header_text(v), text);
}

TEST(HttpBody, ContentTypeAndConversion) {
    const std::pair<const char*, bool> types[] = {{"application/json", true},
                                                  {"Application/JSON; charset=utf-8", true},
                                                  {"application/problem+json", false},
                                                  {"text/plain", false},
                                                  {"application/json\x01", false},
                                                  {"application/json \xC3\xA9", false}};
    for (auto [t, want] : types) EXPECT_EQ(is_json_content_type(t), want) << t;

    const std::optional<std::string> json_type = "application/json; charset=utf-8";
    EXPECT_EQ(convert_body("", true, json_type), Json(nullptr));
    EXPECT_EQ(convert_body("{\"a\":[1,2]}", true, json_type), Json::parse("{\"a\":[1,2]}"));
    EXPECT_EQ(convert_body("{\"a\":1}", false, json_type), Json("{\"a\":1}"));
    EXPECT_EQ(convert_body("{\"a\":1}", true, std::nullopt), Json("{\"a\":1}"));
    EXPECT_EQ(convert_body("not json", true, json_type), Json("not json"));
    EXPECT_EQ(convert_body("a\xFF" "b", false, std::nullopt), Json("a\xEF\xBF\xBD" "b"));
}

TEST(HttpOutcome, Classes) {
    using K = AttemptOutcome::Kind;
    struct Case {
        AttemptOutcome in;
        std::optional<long> status;
        Json body;
        std::optional<std::string> error;
        bool retryable;
    };
    const Case cases[] = {
        {{K::Timeout, 0, "", {}}, {}, nullptr, "timeout", true},
        {{K::ConnectFailed, 0, "", {}}, {}, nullptr, "network_error", true},
        {{K::OtherFailure, 0, "", {}}, {}, nullptr, "network_error", false},
        {{K::BodyTooLarge, 200, "", {}}, 200, nullptr, "body_too_large", false},
        {{K::Response, 200, "ok", {}}, 200, "ok", std::nullopt, false},
        {{K::Response, 302, "", {}}, 302, nullptr, std::nullopt, false},
        {{K::Response, 404, "gone", {}}, 404, "gone", "http_404", false},
        {{K::Response, 499, "", {}}, 499, nullptr, "http_499", false},
        {{K::Response, 500, "x", {}}, 500, "x", "http_500", true},
        {{K::Response, 503, "", {}}, 503, nullptr, "http_503", true},
    };
    for (const auto& c : cases) {
        auto r = classify_attempt(c.in, false);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.retryable, c.retryable) << c.error.value_or("-");
    }
    EXPECT_EQ(http_backoff(0).count(), 500);
    EXPECT_EQ(http_backoff(1).count(), 2000);
    EXPECT_EQ(http_backoff(2).count(), 5000);
    EXPECT_EQ(http_backoff(9).count(), 5000);
}

// A world with scripted outcomes, a clock the pauses advance and no waiting.
struct FakeWorld {
    std::deque<AttemptOutcome> outcomes;
    int attempts = 0;
    std::vector<std::uint64_t> pauses;
    test_support::FakeClock clock{std::chrono::steady_clock::time_point{}};
    std::vector<std::pair<std::string, Json>> stored;
    std::vector<LogRecord> logged;
    std::size_t free_at_store = 0;
    InFlightGate gate{32, 8};
    // Attempts and pauses that hang: kept here rather than answered.
    bool hang = false;
    bool hang_pauses = false;
    std::vector<std::function<void(AttemptOutcome)>> hanging;
    std::vector<std::function<void()>> paused;
    int cancelled = 0;

    std::shared_ptr<const HttpTaskEnv> env() {
        auto e = std::make_shared<HttpTaskEnv>();
        e->attempt = [this](const HttpRequest&, std::function<void(AttemptOutcome)> done) {
            ++attempts;
            clock += std::chrono::milliseconds(10);
            AttemptOutcome o = outcomes.front();
            if (outcomes.size() > 1) outcomes.pop_front();
            if (hang)
                hanging.push_back(std::move(done));
            else
                done(o);
            return HttpTaskEnv::CancelAttempt([this] { ++cancelled; });
        };
        e->post = [](std::function<void()> work) { work(); };
        e->sleep = [this](std::uint64_t r, std::function<void()> then) {
            pauses.push_back(r);
            clock += http_backoff(r);
            if (hang_pauses)
                paused.push_back(std::move(then));
            else
                then();
        };
        e->now = clock.source();
        e->unix_ms = [] { return std::uint64_t{1700000000123}; };
        e->store = [this](const std::string& p, const Json& v) {
            free_at_store = gate.available();
            stored.emplace_back(p, v);
        };
        e->log = [this](const LogRecord& r) { logged.push_back(r); };
        return e;
    }

    void run(HttpRequest r) {
        auto permit = gate.try_acquire(std::nullopt);
        ASSERT_TRUE(permit);
        run_http_task(env(), std::move(r), std::move(*permit));
        EXPECT_EQ(gate.available(), 32u);
    }
};

HttpRequest request(std::optional<std::string> id, std::uint64_t retries = 2) {
    HttpRequest r;
    r.url = "http://h/x?k=secret";
    r.log_url = "http://h/x";
    r.id = std::move(id);
    r.retries = retries;
    return r;
}

TEST(HttpTask, RetriesServerErrorsWithGrowingPauses) {
    FakeWorld w;
    w.outcomes = {{AttemptOutcome::Kind::Response, 503, "busy", {}}};
    w.run(request("a"));
    EXPECT_EQ(w.attempts, 3);
    EXPECT_EQ(w.pauses, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_EQ(w.stored.size(), 1u);
    EXPECT_EQ(w.stored[0].first, "/net/http/response/status/a");
    EXPECT_EQ(w.stored[0].second, Json({{"status", 503}, {"body", "busy"}, {"error", "http_503"},
                                        {"elapsedMs", 2530}, {"ts", 1700000000123}}));
    EXPECT_EQ(w.free_at_store, 31u);  // the permit goes back only after the record
    ASSERT_EQ(w.logged.size(), 1u);
    EXPECT_EQ(w.logged[0].message, "HTTP request failed");
    EXPECT_EQ(w.logged[0].detail, "id=a url=http://h/x err=http_503");
    EXPECT_EQ(w.logged[0].source, LogSource::Rules);
}

TEST(HttpTask, WhichOutcomesAreRetried) {
    using K = AttemptOutcome::Kind;
    struct Case {
        std::deque<AttemptOutcome> outcomes;
        std::uint64_t retries;
        int attempts;
        Json status;
        Json error;
    };
    const Case cases[] = {
        {{{K::Response, 503, "", {}}, {K::Response, 200, "", {}}}, 2, 2, 200, nullptr},
        {{{K::Response, 404, "", {}}}, 5, 1, 404, "http_404"},
        {{{K::Timeout, 0, "", {}}}, 0, 1, nullptr, "timeout"},
        {{{K::Timeout, 0, "", {}}}, 4, 5, nullptr, "timeout"},
        {{{K::ConnectFailed, 0, "", {}}, {K::Timeout, 0, "", {}}, {K::Response, 201, "", {}}}, 2, 3, 201, nullptr},
        {{{K::OtherFailure, 0, "", {}}}, 3, 1, nullptr, "network_error"},
        {{{K::BodyTooLarge, 200, "", {}}}, 3, 1, 200, "body_too_large"},
    };
    for (const auto& c : cases) {
        FakeWorld w;
        w.outcomes = c.outcomes;
        w.run(request("r", c.retries));
        EXPECT_EQ(w.attempts, c.attempts) << c.error;
        ASSERT_EQ(w.stored.size(), 1u);
        EXPECT_EQ(w.stored[0].second["status"], c.status);
        EXPECT_EQ(w.stored[0].second["error"], c.error);
        EXPECT_EQ(w.logged.size(), c.error.is_null() ? 0u : 1u);
    }
}

TEST(HttpTask, WithoutIdOnlyTheLog) {
    FakeWorld w;
    w.outcomes = {{AttemptOutcome::Kind::ConnectFailed, 0, "", {}}};
    w.run(request(std::nullopt, 0));
    EXPECT_TRUE(w.stored.empty());
    ASSERT_EQ(w.logged.size(), 1u);
    EXPECT_EQ(w.logged[0].detail, "url=http://h/x err=network_error");
}

// The gate's shares: a rule alone has kMaxInFlightPerRule; when all are out,
// a rule that holds none takes the longest-held seat of the rule that holds
// the most, never the last seat of a rule.
TEST(InFlightShares, LoneRuleAndNewcomers) {
    InFlightGate gate{kMaxInFlight, kInFlightKeptForNewRules};
    std::vector<InFlightGate::Permit> held;
    std::vector<std::string> taken;  // whose seats went, in order
    auto take = [&](InFlightGate::Holder rule, const std::string& name) {
        auto p = gate.try_acquire(rule);
        if (!p) return false;
        p->on_taken([&taken, name] { taken.push_back(name); });
        held.push_back(std::move(*p));
        return true;
    };
    for (int i = 0; i < 33; ++i) EXPECT_EQ(take(1, "1/" + std::to_string(i)), i < 24) << i;
    EXPECT_EQ(kMaxInFlightPerRule, 24u);
    EXPECT_EQ(gate.available(), kInFlightKeptForNewRules);
    held.clear();

    // Three rules hang 8 each, eight more one each: all 32 out.
    for (std::uint64_t rule = 1; rule <= 3; ++rule)
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(take(rule, std::to_string(rule) + "/" + std::to_string(i)));
    for (std::uint64_t rule = 4; rule <= 11; ++rule) ASSERT_TRUE(take(rule, std::to_string(rule) + "/0"));
    ASSERT_EQ(gate.available(), 0u);
    EXPECT_FALSE(take(1, "-"));  // a rule that holds some waits for its own

    // The twelfth rule's first request is served, by rule 1's oldest; then
    // rule 2 and rule 3 hold the most, and give theirs.
    EXPECT_TRUE(take(12, "12/0"));
    EXPECT_FALSE(take(12, "-"));
    EXPECT_TRUE(take(13, "13/0"));
    EXPECT_TRUE(take(std::nullopt, "script/0"));
    EXPECT_EQ(taken, (std::vector<std::string>{"1/0", "2/0", "3/0"}));
    EXPECT_EQ(gate.held_by(1), 7u);
    EXPECT_EQ(gate.available(), 0u);

    // Given back, a seat taken away counts for nobody.
    held.erase(held.begin());  // 1/0
    EXPECT_EQ(gate.available(), 0u);
    EXPECT_EQ(gate.held_by(1), 7u);

    // When every holder has one, the next rule is refused.
    held.clear();
    ASSERT_EQ(gate.available(), kMaxInFlight);
    for (std::uint64_t rule = 1; rule <= kMaxInFlight; ++rule) ASSERT_TRUE(take(rule, "one"));
    EXPECT_FALSE(take(kMaxInFlight + 1, "-"));
    held.clear();
    EXPECT_EQ(gate.available(), kMaxInFlight);
}

// A request whose seat is taken ends at once, in a transfer or in a retry
// pause: its transfer is cancelled, its record and log line say why, and what
// the ended transfer or pause reports later changes nothing.
TEST(HttpTask, PreemptedRequestEndsAndSaysWhy) {
    for (const bool in_pause : {false, true}) {
        FakeWorld w;
        w.outcomes = {{AttemptOutcome::Kind::Timeout, 0, "", {}}};
        w.hang = !in_pause;
        w.hang_pauses = in_pause;
        for (int i = 0; i < 8; ++i) {
            auto p = w.gate.try_acquire(1);
            ASSERT_TRUE(p);
            run_http_task(w.env(), request("hang" + std::to_string(i), 10), std::move(*p));
        }
        std::vector<InFlightGate::Permit> others;
        for (std::uint64_t rule = 2; rule <= 25; ++rule) others.push_back(std::move(*w.gate.try_acquire(rule)));
        ASSERT_EQ(w.gate.available(), 0u);
        EXPECT_EQ(w.attempts, 8);
        EXPECT_TRUE(w.stored.empty());

        auto newcomer = w.gate.try_acquire(26);
        ASSERT_TRUE(newcomer);
        ASSERT_EQ(w.stored.size(), 1u) << in_pause;
        EXPECT_EQ(w.stored[0].first, "/net/http/response/status/hang0");
        EXPECT_EQ(w.stored[0].second["error"], "preempted");
        EXPECT_EQ(w.stored[0].second["status"], nullptr);
        ASSERT_EQ(w.logged.size(), 1u);
        EXPECT_EQ(w.logged[0].detail, "id=hang0 url=http://h/x err=preempted");
        EXPECT_EQ(w.cancelled, in_pause ? 0 : 1);
        EXPECT_EQ(w.gate.held_by(1), 7u);
        EXPECT_EQ(w.gate.available(), 0u);

        // The cancelled transfer's failure, or the pause's end, comes later.
        if (in_pause) {
            w.paused[0]();
        } else {
            w.hanging[0]({AttemptOutcome::Kind::OtherFailure, 0, "", {}});
        }
        EXPECT_EQ(w.attempts, 8);
        EXPECT_EQ(w.stored.size(), 1u);
        EXPECT_EQ(w.gate.held_by(1), 7u);
        w.hanging.clear();
        w.paused.clear();
    }
}

// The rule a SysHttp call is made for.
std::optional<std::uint64_t> g_calling_rule;

// sys.http through a bare Lua state, with the hand-over captured.
class SysHttp : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, rules::sys_http);
        lua_setglobal(L, "http");
        rules::set_http_handover([this](HttpRequest r, InFlightGate::Permit p) {
            handed.push_back(std::move(r));
            if (keep_permits) permits.push_back(std::move(p));
        });
        g_calling_rule.reset();
        rules::set_running_rule([](lua_State*) { return g_calling_rule; });
    }
    void TearDown() override {
        rules::set_http_handover(nullptr);
        rules::set_running_rule(nullptr);
        permits.clear();
        lua_close(L);
    }
    // "ok" when the call returned true, else the error text.
    std::string call(const std::string& table) {
        const std::string chunk = "return http(" + table + ")";
        if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::string e = lua_tostring(L, -1);
            lua_pop(L, 1);
            return e;
        }
        const bool ok = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return ok ? "ok" : "returned false";
    }

    lua_State* L = nullptr;
    std::vector<HttpRequest> handed;
    std::vector<InFlightGate::Permit> permits;
    bool keep_permits = false;
};

TEST_F(SysHttp, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"'x'", "sys.http: expected table"},
        {"{}", "sys.http: missing url"},
        {"{url = 5}", "sys.http: url must be a string"},
        {"{url = '  '}", "sys.http: missing url"},
        {"{url = 'http://h', id = 1}", "sys.http: id must be a string"},
        {"{url = 'http://h', method = true}", "sys.http: method must be a string"},
        {"{url = 'http://h', body = {}}", "sys.http: body must be a string"},
        {"{url = 'http://h', headers = 'a'}", "sys.http: headers must be a table"},
        {"{url = 'http://h', headers = {'v'}}", "sys.http: header names must be strings"},
        {"{url = 'http://h', headers = {[' '] = 'v'}}", "sys.http: header name is empty"},
        {"{url = 'http://h', headers = {a = {}}}", "sys.http: header values must be string/number/bool"},
        {"{url = 'http://h', timeout_ms = '5'}", "sys.http: timeout_ms must be a number"},
        {"{url = 'http://h', timeout_ms = -1}", "sys.http: timeout_ms must be a non-negative number"},
        {"{url = 'http://h', timeout_ms = -0.5}", "sys.http: timeout_ms must be a non-negative number"},
        {"{url = 'http://h', timeout_ms = 0/0}", "sys.http: timeout_ms must be a non-negative number"},
        {"{url = 'http://h', retries = -3}", "sys.http: retries must be a non-negative number"},
        {"{url = 'http://h', retries = false}", "sys.http: retries must be a number"},
        {"{url = 'http://h', parseJson = 1}", "sys.http: parseJson must be a boolean"},
        {"{url = ' file:///etc/passwd '}",
         "sys.http: invalid_url: file:///etc/passwd: scheme file is not http or https"},
        {"{url = 'http://h', method = 'g t'}", "sys.http: invalid_method: g t"},
        {"{url = 'http://h', id = 'a/b'}", "sys.http: id contains '/'"},
        {"{url = 'http://h', headers = {['a b'] = 'v'}}", "sys.http: invalid header name: a b"},
        {"{url = 'http://h', headers = {a = 'x\\r\\nInjected: 1'}}", "sys.http: invalid header value for a"},
    };
    for (auto [table, want] : cases) EXPECT_EQ(call(table), want) << table;
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(http_inflight_gate().available(), kMaxInFlight);  // no refusal kept a permit
}

// A refused URL is shown with its raw bytes encoded: the text may reach the
// console.
TEST_F(SysHttp, RefusedUrlShownEncoded) {
    for (const char* url : {"http://\\255/x", "http://h\\195\\169.example/", "http://h/a\\tb"}) {
        const std::string answer = call(std::string("{url = '") + url + "'}");
        EXPECT_EQ(answer.rfind("sys.http: invalid_url: http://", 0), 0u) << answer;
        for (unsigned char c : answer) EXPECT_TRUE(c > 0x20 || c == ' ') << answer;
        for (unsigned char c : answer) EXPECT_LT(c, 0x7F) << answer;
    }
    EXPECT_TRUE(handed.empty());
}

TEST_F(SysHttp, DefaultsTrimmingAndCaps) {
    ASSERT_EQ(call("{url = '  http://h/p  '}"), "ok");
    ASSERT_EQ(call("{url = 'http://h', method = 'post', id = ' r1 ', body = ' b ', timeout_ms = 1500.9, "
                   "retries = 1e300, parseJson = true, headers = {Flag = true, N = 7, F = 0.5, S = ' s '}}"),
              "ok");
    ASSERT_EQ(call("{url = 'http://h', method = '', timeout_ms = 1/0, retries = 99}"), "ok");
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[0].url, "http://h/p");
    EXPECT_EQ(handed[0].method, "GET");
    EXPECT_EQ(handed[0].timeout.count(), 5000);
    EXPECT_EQ(handed[0].retries, 2u);
    EXPECT_FALSE(handed[0].parse_json);
    EXPECT_FALSE(handed[0].id);
    EXPECT_FALSE(handed[0].body);

    EXPECT_EQ(handed[1].method, "POST");
    EXPECT_EQ(handed[1].id, "r1");
    EXPECT_EQ(handed[1].body, " b ");
    EXPECT_EQ(handed[1].timeout.count(), 1500);
    EXPECT_EQ(handed[1].retries, kMaxRetries);
    EXPECT_TRUE(handed[1].parse_json);
    std::map<std::string, std::string> headers;
    for (const auto& h : handed[1].headers) headers[h.name] = h.value;
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Flag", "true"}, {"N", "7"}, {"F", "0.5"}, {"S", "s"}}));

    EXPECT_EQ(handed[2].method, "GET");
    EXPECT_EQ(handed[2].timeout.count(), static_cast<long>(kMaxTimeoutMs));
    EXPECT_EQ(handed[2].retries, kMaxRetries);
}

// One run of a script starts n requests; what sys.http answered each.
std::vector<std::string> burst(lua_State* L, int n) {
    const std::string chunk = "local out = {} for i = 1, " + std::to_string(n) +
                              " do local ok, e = pcall(http, {url = 'http://h/post', body = 'v' .. i})"
                              " out[i] = ok and 'ok' or e end return table.concat(out, '|')";
    EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), LUA_OK);
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
    std::string joined = lua_tostring(L, -1);
    lua_pop(L, 1);
    std::vector<std::string> answers;
    for (std::size_t from = 0;;) {
        const auto bar = joined.find('|', from);
        answers.push_back(joined.substr(from, bar - from));
        if (bar == std::string::npos) return answers;
        from = bar + 1;
    }
}

// A rule alone posts 22 values in one run; of 33, the 24 of its share start
// and the rest are refused at once, in the script.
TEST_F(SysHttp, LoneRuleBurst) {
    keep_permits = true;
    g_calling_rule = 1;
    EXPECT_EQ(burst(L, 22), std::vector<std::string>(22, "ok"));
    permits.clear();
    std::vector<std::string> want(kMaxInFlightPerRule, "ok");
    want.resize(33, "sys.http: in-flight limit reached");
    EXPECT_EQ(burst(L, 33), want);
    EXPECT_EQ(http_inflight_gate().held_by(1), kMaxInFlightPerRule);
    // The rest stay for rules that hold few.
    g_calling_rule = 2;
    std::vector<std::string> others(kInFlightKeptForNewRules, "ok");
    others.push_back("sys.http: in-flight limit reached");
    EXPECT_EQ(burst(L, 9), others);
    permits.clear();
    EXPECT_EQ(http_inflight_gate().available(), kMaxInFlight);
}

// Three rules hang 8 requests each and eight more one each: the gate is full,
// and a twelfth rule's first request is still served.
TEST_F(SysHttp, NewcomerServedWhenFull) {
    keep_permits = true;
    for (std::uint64_t rule = 1; rule <= 11; ++rule) {
        g_calling_rule = rule;
        const std::size_t n = rule <= 3 ? 8 : 1;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(call("{url = 'http://h/hang'}"), "ok");
    }
    ASSERT_EQ(http_inflight_gate().available(), 0u);
    EXPECT_FALSE(permits[0].taken_away());
    for (int attempt = 0; attempt < 5; ++attempt) {
        g_calling_rule = 12 + attempt;
        EXPECT_EQ(call("{url = 'http://h/new'}"), "ok") << attempt;
    }
    EXPECT_TRUE(permits[0].taken_away());  // rule 1's oldest went first
    EXPECT_EQ(http_inflight_gate().available(), 0u);
    // A rule that holds some is refused while all are out.
    g_calling_rule = 12;
    EXPECT_EQ(call("{url = 'http://h/new'}"), "sys.http: in-flight limit reached");
    permits.clear();
    EXPECT_EQ(http_inflight_gate().available(), kMaxInFlight);
}

}  // namespace
}  // namespace tavik::http_client
