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

#include "http_client/request.hpp"
#include "loggers/logger.hpp"

namespace boost::asio {
class io_context;
}

namespace tavik::http_client {

inline constexpr std::size_t kMaxInFlight = 32;
// The most one rule holds of them: a rule whose requests hang (a server that
// never answers, long time-outs and retries) still leaves the others room.
inline constexpr std::size_t kMaxInFlightPerRule = 8;
// The last of them go only to rules that hold none: however many rules hang,
// a rule that asks for its first request gets it while any of these is free.
inline constexpr std::size_t kInFlightKeptForNewRules = 8;

// The record written at "/net/http/response/status/{id}".
struct HttpResult {
    std::optional<long> status;
    Json body;
    std::optional<std::string> error;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t ts = 0;
    Json to_json() const;
};

// The in-flight limit, its permits taken in the name of the rule that asks:
// refused without waiting when all are out, when the rule holds its share, or
// when the rule holds some and only those kept for rules that hold none are
// left.
class InFlightGate {
public:
    // Who takes a permit: a rule's id, or none for a script outside any rule.
    using Holder = std::optional<std::uint64_t>;

    class Permit {
    public:
        Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), holder_(other.holder_) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = std::exchange(other.gate_, nullptr);
                holder_ = other.holder_;
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        // Gives the place back now rather than at destruction.
        void release() {
            if (gate_) std::exchange(gate_, nullptr)->give_back(holder_);
        }

    private:
        friend class InFlightGate;
        Permit(InFlightGate* gate, Holder holder) : gate_(gate), holder_(holder) {}
        InFlightGate* gate_;
        Holder holder_;
    };

    InFlightGate(std::size_t permits, std::size_t per_holder, std::size_t kept_for_new)
        : permits_(permits), per_holder_(per_holder), kept_for_new_(kept_for_new) {}
    InFlightGate(const InFlightGate&) = delete;
    InFlightGate& operator=(const InFlightGate&) = delete;

    std::optional<Permit> try_acquire(Holder holder);
    std::size_t available() const;
    std::size_t held_by(Holder holder) const;

private:
    void give_back(Holder holder);

    const std::size_t permits_;
    const std::size_t per_holder_;
    const std::size_t kept_for_new_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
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
void run_http_task(std::shared_ptr<const HttpTaskEnv> env, HttpRequest request, InFlightGate::Permit permit);
// Starts run_http_task on http_runtime with the real world; returns at once.
void http_request_task(HttpRequest request, InFlightGate::Permit permit);
// Waits http_backoff(retry) on http_runtime, then calls then there.
void http_backoff_sleep(std::uint64_t retry, std::function<void()> then);

}  // namespace tavik::http_client
