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
#include <memory>
#include <optional>
#include <string>

#include <foundation/permit_gate.hpp>

#include "http_client/request.hpp"
#include "loggers/logger.hpp"

namespace boost::asio {
class io_context;
}

namespace tavik::http_client {

inline constexpr std::size_t kMaxInFlight = 32;

// The record written at "/net/http/response/status/{id}".
struct HttpResult {
    std::optional<long> status;
    Json body;
    std::optional<std::string> error;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t ts = 0;
    Json to_json() const;
};

PermitGate& http_inflight_gate();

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

// The client: transfers run on its own thread; `done` is called there, once
// per start, and must not block.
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
    std::function<void(const HttpRequest&, std::function<void(AttemptOutcome)>)> attempt;
    std::function<void(std::uint64_t retry, std::function<void()>)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::uint64_t()> unix_ms;
    std::function<void(const std::string& path, const Json& record)> store;
    std::function<void(const LogRecord&)> log;
};
// The real world: the shared client, http_backoff_sleep, the model and the
// global logger, all on http_runtime.
std::shared_ptr<const HttpTaskEnv> default_http_task_env();

// Runs one request to its end in env; the permit goes back as the last step.
void run_http_task(std::shared_ptr<const HttpTaskEnv> env, HttpRequest request, PermitGate::Permit permit);
// Starts run_http_task on http_runtime with the real world; returns at once.
void http_request_task(HttpRequest request, PermitGate::Permit permit);
// Waits http_backoff(retry) on http_runtime, then calls then there.
void http_backoff_sleep(std::uint64_t retry, std::function<void()> then);

}  // namespace tavik::http_client
