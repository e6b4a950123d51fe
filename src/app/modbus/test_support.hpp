#pragma once
// Seams shared by the master's tests: the captured logger's lines, a bus environment on
// a fake clock, and a scripted client that records every request.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_device_env.hpp"
#include "loggers/logger.hpp"
#include "modbus/client.hpp"
#include "modbus/runtime.hpp"
#include "modbus/tx_queue.hpp"
#include "modbus_core/rtu.hpp"
#include "modbus_core/transaction.hpp"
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
};

// A bus's surroundings on a fake clock that moves only by its pauses, and the
// bus's stop once `limit` has passed. Log records are kept in `fake` and also
// go where the running program's bus of `kind` sends them (the logger, with
// that kind's source). What env() and stopped() return is bound to this
// object, which must outlive it.
class FakeBusEnv {
public:
    explicit FakeBusEnv(std::chrono::milliseconds limit = std::chrono::hours(1), BusKind kind = BusKind::Rtu)
        : limit_(limit), kind_(kind) {}
    DeviceEnv env() {
        DeviceEnv e = fake.env();
        e.log = [kept = e.log, real = modbus_device_env(kind_).log](std::string message,
                                                                     std::optional<std::string> detail) {
            kept(message, detail);
            real(std::move(message), std::move(detail));
        };
        return e;
    }
    std::function<bool()> stopped() {
        return [this] { return fake.clock - start_ >= limit_; };
    }
    Instant now() const { return fake.clock; }
    void advance(std::chrono::microseconds d) { fake.clock += d; }
    std::chrono::milliseconds since_start() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(fake.clock - start_);
    }
    // The values written, in turn.
    std::vector<Published> published() const {
        std::vector<Published> out;
        for (const auto& set : fake.sets) {
            EXPECT_EQ(set.path, "/modbus/status");
            for (const auto& [id, values] : set.value.items())
                for (const auto& [name, value] : values.items()) out.push_back({std::stoull(id), name, value});
        }
        return out;
    }

    FakeDeviceEnv fake;

private:
    Instant start_ = fake.clock;
    std::chrono::milliseconds limit_;
    BusKind kind_;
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
    FakeClient(Script script, std::vector<Call>* calls, FakeBusEnv* env)
        : script_(std::move(script)), calls_(calls), env_(env) {}
    ClientResult call(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) override {
        if (calls_) calls_->push_back({unit, request, timeout, env_ ? env_->since_start() : std::chrono::milliseconds(0)});
        return script_(unit, request);
    }

private:
    Script script_;
    std::vector<Call>* calls_;
    FakeBusEnv* env_;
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

// What the client makes of a device's answer PDU to `request`, judged by the
// codec as on a line.
inline ClientResult judged(const Request& request, const std::vector<uint8_t>& pdu) {
    RtuTransaction t(1, request);
    const std::vector<uint8_t> frame = build_rtu_frame(1, pdu);
    std::copy(frame.begin(), frame.end(), t.room().begin());
    return client_result(t.received(frame.size()));
}

}  // namespace tavik::modbus::testing
