#pragma once
// Seams shared by the master's tests: a captured logger, a bus environment on
// a fake clock, and a scripted client that records every request.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loggers/logger.hpp"
#include "modbus/client.hpp"
#include "modbus/runtime.hpp"
#include "modbus/tx_queue.hpp"

namespace tavik::modbus::testing {

struct LoggedLine {
    LogSource source;
    std::string message;
    std::string detail;
};

// The process-wide logger of a test binary, capturing records.
class LogCapture {
public:
    static LogCapture& get() {
        static LogCapture* c = [] {
            auto* cap = new LogCapture;
            install_global_logger(std::make_shared<const Logger>(std::vector<LogSink>{[cap](LogRecord r) {
                std::lock_guard lock(cap->mu_);
                cap->lines_.push_back({r.source, r.message, r.detail.value_or("")});
            }}));
            return cap;
        }();
        return *c;
    }
    std::vector<LoggedLine> take() {
        std::lock_guard lock(mu_);
        auto out = std::move(lines_);
        lines_.clear();
        return out;
    }
    std::vector<LoggedLine> snapshot() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<LoggedLine> lines_;
};

struct Published {
    uint64_t device_id;
    std::string name;
    nlohmann::json value;
    std::chrono::milliseconds at;  // fake time since start
};

// Time advances only by sleeps; stops once `limit` has passed.
class FakeEnv final : public BusEnv {
public:
    explicit FakeEnv(std::chrono::milliseconds limit = std::chrono::hours(1)) : limit_(limit) {}
    Instant now() override { return start_ + elapsed_; }
    void sleep(std::chrono::microseconds d) override {
        elapsed_ += d;
        sleeps.push_back(d);
    }
    bool stopped() override { return elapsed_ >= limit_ || stop_now; }
    // Nothing to wait for in fake time: the clock moves to the deadline (none:
    // to the end of the run).
    void wait_for_work(TxQueue& queue, std::optional<Instant> deadline) override {
        if (queue.size() > 0) return;
        ++waits;
        const auto target = deadline ? std::chrono::ceil<std::chrono::microseconds>(*deadline - start_) : limit_;
        if (target > elapsed_) elapsed_ = target;
    }
    void publish(uint64_t device_id, const std::string& name, nlohmann::json value) override {
        published.push_back({device_id, name, std::move(value), since_start()});
    }
    std::chrono::milliseconds since_start() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_);
    }
    void advance(std::chrono::microseconds d) { elapsed_ += d; }

    std::vector<Published> published;
    std::vector<std::chrono::microseconds> sleeps;
    int waits = 0;
    bool stop_now = false;

private:
    Instant start_ = Instant() + std::chrono::hours(1000);
    std::chrono::microseconds elapsed_{0};
    std::chrono::microseconds limit_;
};

struct Call {
    uint8_t unit;
    Request request;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds at;
};

// Answers from a script (a function of the request), recording each call.
class FakeClient final : public ModbusClient {
public:
    using Script = std::function<ClientResult(uint8_t unit, const Request&)>;
    FakeClient(Script script, std::vector<Call>* calls, FakeEnv* env) : script_(std::move(script)), calls_(calls), env_(env) {}
    ClientResult call(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) override {
        if (calls_) calls_->push_back({unit, request, timeout, env_ ? env_->since_start() : std::chrono::milliseconds(0)});
        return script_(unit, request);
    }

private:
    Script script_;
    std::vector<Call>* calls_;
    FakeEnv* env_;
};

inline ClientError client_error(ClientError::Kind kind, std::string text = "x", uint8_t code = 0,
                                std::string io_kind = "") {
    ClientError e;
    e.kind = kind;
    e.text = std::move(text);
    e.exception_code = code;
    e.io_kind = std::move(io_kind);
    return e;
}

inline Response registers(std::vector<uint16_t> words) {
    Response r;
    r.kind = Response::Kind::Registers;
    r.function = 0x03;
    r.registers = std::move(words);
    return r;
}

inline Response bits(std::vector<bool> b) {
    Response r;
    r.kind = Response::Kind::Bits;
    r.function = 0x01;
    r.bits = std::move(b);
    return r;
}

inline Response write_ack(const Request& req) { return make_write_ack(req); }

}  // namespace tavik::modbus::testing
