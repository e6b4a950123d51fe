#include "modbus/rtu_client.hpp"

#include "modbus_core/rtu.hpp"

namespace tavik::modbus {
namespace {

ClientError serial_error(const serial::SerialError& e) {
    ClientError out;
    switch (e.kind) {
        case serial::SerialErrorKind::TimedOut: out.kind = ClientError::Kind::TimedOut; break;
        case serial::SerialErrorKind::EndOfInput:
            out.kind = ClientError::Kind::Io;
            out.io_kind = "UnexpectedEof";
            break;
        case serial::SerialErrorKind::InvalidSettings:
            out.kind = ClientError::Kind::Io;
            out.io_kind = "InvalidInput";
            break;
        case serial::SerialErrorKind::Os:
            out.kind = ClientError::Kind::Io;
            out.io_kind = io_kind_name(e.errnum);
            break;
    }
    out.text = e.text;
    return out;
}

}  // namespace

ClientResult RtuClient::call(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // A late answer to an earlier request that timed out must not be taken for this one.
    if (auto f = port_.flush_input(); !f) return Err{serial_error(f.error())};
    RtuTransaction transaction(unit, request);
    const auto deadline = Clock::now() + timeout;
    const auto left_ms = [&]() -> uint32_t {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<uint32_t>(left) : 0;
    };
    const auto timed_out = [] {
        ClientError e;
        e.kind = ClientError::Kind::TimedOut;
        e.text = "Operation timed out";
        return Err{std::move(e)};
    };
    if (auto w = port_.write_all(transaction.frame(), std::max<uint32_t>(left_ms(), 1)); !w)
        return Err{serial_error(w.error())};

    for (;;) {
        const uint32_t wait = left_ms();
        if (wait == 0 && transaction.started()) return timed_out();
        auto got = port_.read_some(transaction.room(), std::max<uint32_t>(wait, 1));
        if (!got) return Err{serial_error(got.error())};
        TransactionStep step = transaction.received(got.value());
        if (step.kind == TransactionStep::Kind::NeedMore) {
            if (wait == 0) return timed_out();
            continue;
        }
        return client_result(std::move(step));
    }
}

Result<std::unique_ptr<ModbusClient>> open_rtu_client(const std::string& port, const serial::SerialSettings& settings) {
    auto p = serial::SerialPort::open(port, settings);
    if (!p) return err(p.error().text);
    return std::unique_ptr<ModbusClient>(std::make_unique<RtuClient>(std::move(p.value())));
}

}  // namespace tavik::modbus
