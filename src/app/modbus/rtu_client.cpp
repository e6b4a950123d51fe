#include "modbus/rtu_client.hpp"

#include <algorithm>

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
    using std::chrono::milliseconds;
    // A late answer to an earlier request that timed out must not be taken for this one.
    line_->discard_input();
    RtuTransaction transaction(unit, request);
    const serial::LineInstant deadline = line_->now() + timeout;
    const auto left = [&] {
        return std::max(std::chrono::ceil<milliseconds>(deadline - line_->now()), milliseconds(0));
    };
    const auto timed_out = [] {
        ClientError e;
        e.kind = ClientError::Kind::TimedOut;
        e.text = "Operation timed out";
        return Err{std::move(e)};
    };
    if (auto w = line_->write(transaction.frame(), std::max(left(), milliseconds(1))); !w)
        return Err{serial_error(w.error())};

    for (;;) {
        const milliseconds wait = left();
        if (wait == milliseconds(0) && transaction.started()) return timed_out();
        auto got = line_->read(transaction.room(), std::max(wait, milliseconds(1)));
        if (!got) return Err{serial_error(got.error())};
        TransactionStep step = transaction.received(got.value());
        if (step.kind == TransactionStep::Kind::NeedMore) {
            if (wait == milliseconds(0)) return timed_out();
            continue;
        }
        return client_result(std::move(step));
    }
}

Result<std::unique_ptr<ModbusClient>> open_rtu_client(const std::string& port, const serial::SerialSettings& settings) {
    auto p = serial::SerialPort::open(port, settings);
    if (!p) return err(p.error().text);
    return std::unique_ptr<ModbusClient>(std::make_unique<RtuClient>(serial::port_line(std::move(p.value()))));
}

}  // namespace tavik::modbus
