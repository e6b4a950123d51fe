#pragma once
// HTTP requests of scripts: the in-flight limit, the "http-worker" runtime,
// the one client shared by all requests, and the task that runs a request to
// its end and writes its result record into the model.
//
// Threads: "http-worker" runs the runtime's io_context (the tasks: retry
// pauses, result records, log records); "http-transfer" is the client's
// transfer loop, which drives every transfer at once through
// libcurl's multi interface and waits only in poll(). A task never blocks
// the transfer loop, so 32 requests progress together on these two threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/held.hpp"
#include "http_client/request.hpp"
#include "loggers/logger.hpp"


namespace boost::asio {
class io_context;
}

namespace tavik::http_client {

inline constexpr std::size_t kMaxInFlight = 32;
// The last free ones go only to rules that hold fewer than this many: a rule
// that holds more takes another only while more than these are free.
inline constexpr std::size_t kInFlightKeptForNewRules = 8;
// So a rule alone has this many in flight.
inline constexpr std::size_t kMaxInFlightPerRule = kMaxInFlight - kInFlightKeptForNewRules;

// The record written at "/net/http/response/status/{id}".
struct HttpResult {
    std::optional<long> status;
    Json body;
    std::optional<std::string> error;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t ts = 0;
    Json to_json() const;
};

// The in-flight limit, its permits taken in the name of the rule that asks,
// without waiting. A rule that holds fewer than `kept_for_few` gets one while
// any is free; a rule that holds more, only while more than `kept_for_few`
// are free. When none is free the call is refused: a request once started is
// never ended for another, since it may have reached its server.
class InFlightGate {
public:
    // Who takes a permit: a rule's id, or none for a script outside any rule.
    using Holder = std::optional<std::uint64_t>;

    // One permit out, in its holder's name; move-only, given back when
    // released or destroyed.
    using Permit = Held<InFlightGate, Holder>;

    InFlightGate(std::size_t permits, std::size_t kept_for_few) : permits_(permits), kept_for_few_(kept_for_few) {}
    InFlightGate(const InFlightGate&) = delete;
    InFlightGate& operator=(const InFlightGate&) = delete;

    std::optional<Permit> try_acquire(Holder holder);
    std::size_t available() const;
    std::size_t permits_of(Holder holder) const;

private:
    template <class, class>
    friend class tavik::Held;
    void give_back(Holder& holder) noexcept;

    const std::size_t permits_;
    const std::size_t kept_for_few_;
    mutable std::mutex mutex_;
    std::size_t out_ = 0;
    std::map<Holder, std::size_t> held_;  // only holders with permits out: at most `permits_`
};

InFlightGate& http_inflight_gate();

// The runtime of the tasks; created on first use, lives for the process.
class HttpRuntime {
public:
    HttpRuntime();
    ~HttpRuntime();
    HttpRuntime(const HttpRuntime&) = delete;
    HttpRuntime& operator=(const HttpRuntime&) = delete;
    boost::asio::io_context& io();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
HttpRuntime& http_runtime();

// The client: transfers run on its own thread. `done` is called there and
// must not block; when it throws (memory short for a moment), the transfer
// loop goes on and calls it again on a later turn with a failure in place of
// the outcome, until a call returns.
class HttpClient {
public:
    using Done = std::function<void(AttemptOutcome)>;
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    void start(const HttpRequest& request, Done done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
HttpClient& shared_http_client();

// What a task needs of the world; tests replace the network, the pauses, the
// clocks, the model and the log.
struct HttpTaskEnv {
    // Starts an attempt; its outcome comes through the function, on the task's thread.
    std::function<void(const HttpRequest&, std::function<void(AttemptOutcome)>)> attempt;
    // Runs work on the task's thread, from any thread.
    std::function<void(std::function<void()>)> post;
    std::function<void(std::uint64_t retry, std::function<void()>)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::uint64_t()> unix_ms;
    std::function<void(const std::string& path, const Json& record)> store;
    std::function<void(const LogRecord&)> log;
};
// The real world: the shared client, http_backoff_sleep, the wall clock
// (read_wall_clock: 0 while it cannot be read), the model and the global
// logger, all on http_runtime.
std::shared_ptr<const HttpTaskEnv> default_http_task_env();

// Runs one request to its end in env; the permit goes back as the last step.
void run_http_task(std::shared_ptr<const HttpTaskEnv> env, HttpRequest request, InFlightGate::Permit permit);
// Starts run_http_task on http_runtime with the real world; returns at once.
void http_request_task(HttpRequest request, InFlightGate::Permit permit);
// Waits http_backoff(retry) on http_runtime, then calls then there.
void http_backoff_sleep(std::uint64_t retry, std::function<void()> then);

}  // namespace tavik::http_client
