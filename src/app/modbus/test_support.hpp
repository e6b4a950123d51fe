#pragma once
// Seams shared by the master's tests: the captured logger's lines, a bus environment on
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
#include "test_support/fake_clock.hpp"
#include "test_support/log_capture.hpp"

namespace tavik::modbus::testing {

struct LoggedLine {
    LogSource source;
    std::string message;
    std::string detail;
};

// The records of the test binary's logger, as lines.
class LogCapture {
public:
    static LogCapture& get() {
        static LogCapture c;
        return c;
    }
    std::vector<LoggedLine> take() { return lines(test_support::LogCapture::get().take()); }
    std::vector<LoggedLine> snapshot() { return lines(test_support::LogCapture::get().snapshot()); }

private:
    LogCapture() { test_support::LogCapture::get(); }
    static std::vector<LoggedLine> lines(const std::vector<LogRecord>& records) {
        std::vector<LoggedLine> out;
        for (const auto& r : records) out.push_back({r.source, r.message, r.detail.value_or("")});
        return out;
    }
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
    Instant now() override { return clock_.now(); }
    void sleep(std::chrono::microseconds d) override {
        clock_.advance(d);
        sleeps.push_back(d);
    }
    bool stopped() override { return elapsed() >= limit_ || stop_now; }
    // Nothing to wait for in fake time: the clock moves to the deadline (none:
    // to the end of the run).
    void wait_for_work(TxQueue& queue, std::optional<Instant> deadline) override {
        if (queue.size() > 0) return;
        ++waits;
        const auto target = deadline ? std::chrono::ceil<std::chrono::microseconds>(*deadline - start_) : limit_;
        if (target > elapsed()) clock_.set(start_ + target);
    }
    void publish(uint64_t device_id, const std::string& name, nlohmann::json value) override {
        published.push_back({device_id, name, std::move(value), since_start()});
    }
    std::chrono::milliseconds since_start() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed());
    }
    void advance(std::chrono::microseconds d) { clock_.advance(d); }

    std::vector<Published> published;
    std::vector<std::chrono::microseconds> sleeps;
    int waits = 0;
    bool stop_now = false;

private:
    std::chrono::microseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - start_);
    }
    static constexpr Instant start_ = test_support::FakeClock::kStart;
    test_support::FakeClock clock_{start_};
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
