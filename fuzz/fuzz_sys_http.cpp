// sys.http from a script's request table to the result record: the table's
// checks (lua_http), the permit, and the request task (http_client) with the
// program's client (libcurl) against a server on loopback whose answers are
// the input's bytes, retries included. The input is the table's fields, each
// [field][type][length][bytes], up to a field 0xFF; then the server's answers,
// each [length: 2 bytes, little end first][bytes]. The request goes to the
// loopback server whatever its URL, with at most 2 s per attempt and two
// retries.
// A refused table takes no permit; a request handed over ends in one result
// record of the documented form, and its permit comes back.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <lua.hpp>

#include "http_client/http_client.hpp"
#include "loopback_answerer.hpp"
#include "rules/lua_http.hpp"

using namespace tavik;
using namespace tavik::http_client;

namespace {

// Work the task posts, run on the fuzzer's thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> work;
    void post(std::function<void()> f) {
        std::lock_guard lock(mutex);
        work.push_back(std::move(f));
        changed.notify_one();
    }
};

const char* const kFields[] = {"url", "id", "method", "body", "headers", "timeout_ms", "retries", "parseJson", "other"};

// Pushes the value of a field: [type][length][bytes].
void push_value(lua_State* L, uint8_t type, std::string_view bytes) {
    switch (type % 5) {
        case 0: lua_pushlstring(L, bytes.data(), bytes.size()); break;
        case 1: {
            int64_t n = 0;
            for (unsigned char c : bytes.substr(0, 8)) n = static_cast<int64_t>(static_cast<uint64_t>(n) << 8 | c);
            lua_pushinteger(L, n);
            break;
        }
        case 2: {
            double d = 0;
            if (bytes.size() >= sizeof d) std::memcpy(&d, bytes.data(), sizeof d);
            lua_pushnumber(L, d);
            break;
        }
        case 3: lua_pushboolean(L, !bytes.empty() && bytes[0] & 1); break;
        default: {
            // A table of "name:value" pairs split at newlines.
            lua_newtable(L);
            size_t at = 0;
            while (at < bytes.size()) {
                size_t eol = bytes.find('\n', at);
                if (eol == std::string_view::npos) eol = bytes.size();
                const std::string_view line = bytes.substr(at, eol - at);
                const size_t colon = line.find(':');
                if (colon != std::string_view::npos) {
                    lua_pushlstring(L, line.data(), colon);
                    lua_pushlstring(L, line.data() + colon + 1, line.size() - colon - 1);
                    lua_settable(L, -3);
                } else {
                    lua_pushlstring(L, line.data(), line.size());
                    lua_rawseti(L, -2, static_cast<lua_Integer>(at + 1));
                }
                at = eol + 1;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz_support::loopback_answerer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    lua_State* L = luaL_newstate();
    lua_newtable(L);
    size_t at = 0;
    while (at + 3 <= in.size() && static_cast<uint8_t>(in[at]) != 0xFF) {
        const uint8_t field = static_cast<uint8_t>(in[at]);
        const uint8_t type = static_cast<uint8_t>(in[at + 1]);
        const size_t n = std::min<size_t>(static_cast<uint8_t>(in[at + 2]), in.size() - at - 3);
        lua_pushstring(L, kFields[field % std::size(kFields)]);
        push_value(L, type, in.substr(at + 3, n));
        lua_settable(L, -3);
        at += 3 + n;
    }
    fuzz_support::loopback_answerer().answer_with(fuzz_support::answers_from(at < in.size() ? in.substr(at + 1) : std::string_view()));

    auto inbox = std::make_shared<Inbox>();
    bool handed = false;
    std::optional<std::pair<std::string, Json>> record;
    rules::set_http_handover([&](HttpRequest request, InFlightGate::Permit permit) {
        handed = true;
        const size_t path = request.url.find('/', request.url.find("://") + 3);
        request.url = fuzz_support::loopback_answerer().base() + (path == std::string::npos ? "/" : request.url.substr(path));
        request.timeout = std::min(request.timeout, std::chrono::milliseconds(2000));
        request.retries = std::min<uint64_t>(request.retries, 2);
        if (!request.id) request.id = "fuzz";  // so that the end is told in its record
        auto env = std::make_shared<HttpTaskEnv>();
        env->attempt = [inbox](const HttpRequest& r, std::function<void(AttemptOutcome)> done) {
            shared_http_client().start(r, [inbox, done](AttemptOutcome o) {
                inbox->post([done, o = std::move(o)] { done(o); });
            });
        };
        env->post = [inbox](std::function<void()> f) { inbox->post(std::move(f)); };
        env->sleep = [inbox](uint64_t, std::function<void()> then) { inbox->post(std::move(then)); };
        env->now = [] { return std::chrono::steady_clock::now(); };
        env->unix_ms = [] { return uint64_t{1767225600000}; };
        env->store = [&record](const std::string& path, const Json& value) { record.emplace(path, value); };
        env->log = [](const LogRecord&) {};
        run_http_task(env, std::move(request), std::move(permit));
    });

    const size_t free_before = http_inflight_gate().available();
    lua_pushcfunction(L, rules::sys_http);
    lua_pushvalue(L, -2);
    const bool called = lua_pcall(L, 1, 1, 0) == LUA_OK;
    if (called != handed) std::abort();
    if (!handed && http_inflight_gate().available() != free_before) std::abort();
    // Bounded: three attempts of at most 2 s each.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handed && !record) {
        std::unique_lock lock(inbox->mutex);
        if (!inbox->changed.wait_until(lock, give_up, [&] { return !inbox->work.empty(); })) std::abort();
        auto work = std::move(inbox->work.front());
        inbox->work.pop_front();
        lock.unlock();
        work();
    }
    lua_close(L);
    rules::set_http_handover({});
    if (record) {
        const Json& r = record->second;
        if (!record->first.starts_with("/net/http/response/status/") || !r.is_object() || !r.contains("ts") ||
            !r.contains("elapsedMs"))
            std::abort();
        (void)r.dump();
        if (http_inflight_gate().available() != free_before) std::abort();
    }
    return 0;
}
