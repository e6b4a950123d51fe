// The request checks, body conversion, the outcome classes, the retry rule
// with a fake world, the in-flight gate, the transfer loop short of memory,
// and sys.http's refusals and caps through a Lua state.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rules/lua_api.hpp"

#include "http_client/http_client.hpp"
#include "http_client/request.hpp"
#include "rules/lua_http.hpp"
#include "common/clock.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fail_allocations.hpp"
#include "test_support/fake_clock.hpp"
#include "test_support/loopback.hpp"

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

    std::shared_ptr<const HttpTaskEnv> env() {
        auto e = std::make_shared<HttpTaskEnv>();
        e->attempt = [this](const HttpRequest&, std::function<void(AttemptOutcome)> done) {
            ++attempts;
            clock += std::chrono::milliseconds(10);
            AttemptOutcome o = outcomes.front();
            if (outcomes.size() > 1) outcomes.pop_front();
            done(o);
        };
        e->post = [](std::function<void()> work) { work(); };
        e->sleep = [this](std::uint64_t r, std::function<void()> then) {
            pauses.push_back(r);
            clock += http_backoff(r);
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

// The gate's shares: a rule alone has kMaxInFlightPerRule, the rest stay for
// rules that hold fewer than kInFlightKeptForNewRules; with all out, every
// call is refused and no permit out is touched.
TEST(InFlightShares, LoneRuleAndFullGate) {
    InFlightGate gate{kMaxInFlight, kInFlightKeptForNewRules};
    std::vector<InFlightGate::Permit> held;
    auto take = [&](InFlightGate::Holder rule) {
        auto p = gate.try_acquire(rule);
        if (!p) return false;
        held.push_back(std::move(*p));
        return true;
    };
    for (std::size_t i = 0; i <= kMaxInFlightPerRule; ++i) EXPECT_EQ(take(1), i < kMaxInFlightPerRule) << i;
    EXPECT_EQ(gate.available(), kInFlightKeptForNewRules);
    for (std::size_t i = 0; i < kInFlightKeptForNewRules; ++i) EXPECT_TRUE(take(2)) << i;
    ASSERT_EQ(gate.available(), 0u);
    for (const InFlightGate::Holder rule : {InFlightGate::Holder(1), InFlightGate::Holder(2), InFlightGate::Holder(3),
                                            InFlightGate::Holder()})
        EXPECT_FALSE(take(rule));
    EXPECT_EQ(gate.permits_of(1), kMaxInFlightPerRule);
    EXPECT_EQ(gate.permits_of(2), kInFlightKeptForNewRules);
    EXPECT_EQ(gate.permits_of(3), 0u);

    // One given back: a rule that holds few takes it, the one holding its
    // share does not.
    held.pop_back();
    EXPECT_FALSE(take(1));
    EXPECT_TRUE(take(3));
    EXPECT_EQ(gate.permits_of(2), kInFlightKeptForNewRules - 1);

    // Moved, a permit is given back once; released, never again.
    InFlightGate::Permit moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(gate.available(), 0u);
    moved.release();
    moved.release();
    EXPECT_EQ(gate.available(), 1u);
    held.clear();
    EXPECT_EQ(gate.available(), kMaxInFlight);
    EXPECT_EQ(gate.permits_of(1), 0u);
}

// A result's time is the wall clock's; while the clock cannot be read, 0.
TEST(HttpTask, ResultTimeFromTheWallClock) {
    const auto env = default_http_task_env();
    set_wall_clock_source([](timespec* ts) {
        *ts = timespec{1700000000, 123456789};
        return 0;
    });
    EXPECT_EQ(env->unix_ms(), 1700000000123u);
    set_wall_clock_source([](timespec*) {
        errno = EOVERFLOW;
        return -1;
    });
    EXPECT_EQ(env->unix_ms(), 0u);
    set_wall_clock_source(nullptr);
    EXPECT_GT(env->unix_ms(), 1700000000000u);
}

// An HTTP server on loopback that answers every request 200 with a body and
// a Content-Type long enough that keeping them allocates.
class AnsweringServer {
public:
    static constexpr std::string_view kBody = "a body longer than any short string";

    AnsweringServer() : socket_(test_support::LoopbackSocket::Options{.backlog = 16}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringServer() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/x", socket_.port()); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{socket_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(socket_.fd(), nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) <= 0) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
                "Connection: close\r\n\r\n{}",
                kBody.size(), kBody);
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        }
    }

    test_support::LoopbackSocket socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Outcomes as the transfer loop hands them over; keeping one allocates, as
// handing it to the task's runtime does.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::shared_ptr<AttemptOutcome>> got;
    HttpClient::Done done() {
        return [this](AttemptOutcome o) {
            auto kept = std::make_shared<AttemptOutcome>(std::move(o));
            std::lock_guard lock(mutex);
            got.push_back(std::move(kept));
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return got.size();
    }
    AttemptOutcome::Kind kind(std::size_t i) {
        std::lock_guard lock(mutex);
        return got.at(i)->kind;
    }
};

// The transfer loop lives through failed allocations: with its next n
// allocations failing (n = 0 leaves them alone; UINT64_MAX fails them all
// for a while), a request still gets exactly one outcome, its answer or a
// failure, and the next request is answered.
TEST(HttpClientLoop, GoesOnThroughFailedAllocations) {
    AnsweringServer server;
    HttpClient client;
    HttpRequest request;
    request.url = server.url();
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                  std::uint64_t{4}, std::uint64_t{8}, UINT64_MAX}) {
        Outcomes first;
        {
            test_support::FailedAllocations starved("http-transfer", n);
            client.start(request, first.done());
            if (n == UINT64_MAX) {
                // Short of memory for a moment: the outcome cannot be handed
                // over, time after time, until memory is back.
                ASSERT_TRUE(test_support::eventually([] { return test_support::failed_allocations() >= 3; }));
                EXPECT_EQ(first.size(), 0u);
            } else {
                ASSERT_TRUE(test_support::eventually([&] { return first.size() == 1; })) << n;
            }
        }
        ASSERT_TRUE(test_support::eventually([&] { return first.size() == 1; })) << n;
        const auto kind = first.kind(0);
        if (n == 0)
            EXPECT_EQ(kind, AttemptOutcome::Kind::Response);
        else
            EXPECT_TRUE(kind == AttemptOutcome::Kind::Response || kind == AttemptOutcome::Kind::OtherFailure) << n;

        Outcomes next;
        client.start(request, next.done());
        ASSERT_TRUE(test_support::eventually([&] { return next.size() == 1; })) << n;
        std::lock_guard lock(next.mutex);
        EXPECT_EQ(next.got[0]->kind, AttemptOutcome::Kind::Response) << n;
        EXPECT_EQ(next.got[0]->status, 200);
        EXPECT_EQ(next.got[0]->body, AnsweringServer::kBody);
        EXPECT_EQ(first.size(), 1u) << n;  // told once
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

// A refused URL is shown as the script wrote it, trimmed.
TEST_F(SysHttp, RefusedUrlAsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"'  not a url '", "sys.http: invalid_url: not a url: "},
        {"'http://h/a\\tb'", "sys.http: invalid_url: http://h/a\tb: "},
        {"'http://\\255/x'", "sys.http: invalid_url: http://\xff/x: "},
    };
    for (auto [url, want] : cases) {
        const std::string answer = call(std::string("{url = ") + url + "}");
        EXPECT_EQ(answer.substr(0, std::string_view(want).size()), want) << answer;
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
    EXPECT_EQ(http_inflight_gate().permits_of(1), kMaxInFlightPerRule);
    // The rest stay for rules that hold few.
    g_calling_rule = 2;
    std::vector<std::string> others(kInFlightKeptForNewRules, "ok");
    others.push_back("sys.http: in-flight limit reached");
    EXPECT_EQ(burst(L, 9), others);
    permits.clear();
    EXPECT_EQ(http_inflight_gate().available(), kMaxInFlight);
}

// One rule holds its 24, another the 8 left: a third rule's request is
// refused, and every request out goes on. A call refused for its arguments
// takes no permit, whether the gate is full or not.
TEST_F(SysHttp, FullGateRefusesAndEndsNothing) {
    keep_permits = true;
    g_calling_rule = 1;
    for (std::size_t i = 0; i < kMaxInFlightPerRule; ++i) ASSERT_EQ(call("{url = 'http://h/hang', method = 'POST'}"), "ok");
    g_calling_rule = 2;
    for (std::size_t i = 0; i + 1 < kInFlightKeptForNewRules; ++i) ASSERT_EQ(call("{url = 'http://h/hang'}"), "ok");
    ASSERT_EQ(http_inflight_gate().available(), 1u);
    for (const char* bad : {"{url = 'not a url'}", "{url = 'http://h', method = 'g t'}", "{url = 'http://h', id = 'a/b'}",
                            "{url = 'http://h', headers = {['a b'] = 'v'}}"}) {
        EXPECT_NE(call(bad), "ok") << bad;
        EXPECT_EQ(http_inflight_gate().available(), 1u) << bad;
    }
    ASSERT_EQ(call("{url = 'http://h/hang'}"), "ok");
    ASSERT_EQ(http_inflight_gate().available(), 0u);
    EXPECT_EQ(permits.size(), kMaxInFlight);

    g_calling_rule = 3;
    EXPECT_EQ(call("{url = 'http://h/new'}"), "sys.http: in-flight limit reached");
    EXPECT_EQ(call("{url = 'not a url'}").rfind("sys.http: invalid_url: not a url: ", 0), 0u);
    EXPECT_EQ(http_inflight_gate().permits_of(1), kMaxInFlightPerRule);
    EXPECT_EQ(http_inflight_gate().permits_of(2), kInFlightKeptForNewRules);
    EXPECT_EQ(http_inflight_gate().permits_of(3), 0u);
    EXPECT_EQ(handed.size(), kMaxInFlight);
    permits.clear();
    EXPECT_EQ(http_inflight_gate().available(), kMaxInFlight);
}

}  // namespace
}  // namespace tavik::http_client
