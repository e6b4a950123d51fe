#include "modbus/rtu_client.hpp"

#include <array>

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
    const std::vector<uint8_t> frame = build_rtu_frame(unit, encode_request_pdu(request));
    const auto deadline = Clock::now() + timeout;
    const auto left_ms = [&]() -> uint32_t {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<uint32_t>(left) : 0;
    };
    if (auto w = port_.write_all(frame, std::max<uint32_t>(left_ms(), 1)); !w) return Err{serial_error(w.error())};

    const auto function = static_cast<uint8_t>(request.function);
    std::array<uint8_t, max_rtu_frame_size> buffer{};
    std::size_t have = 0;
    for (;;) {
        const uint32_t wait = left_ms();
        if (wait == 0 && have > 0) {
            ClientError e;
            e.kind = ClientError::Kind::TimedOut;
            e.text = "Operation timed out";
            return Err{std::move(e)};
        }
        // The verdict never asks for more than a frame holds, so the buffer has room.
        auto got = port_.read_some(std::span<uint8_t>(buffer).subspan(have), std::max<uint32_t>(wait, 1));
        if (!got) return Err{serial_error(got.error())};
        have += got.value();
        const FrameVerdict v = check_rtu_response(std::span<const uint8_t>(buffer.data(), have), unit, function);
        if (v.failed()) return Err{protocol_error(v.error.text)};
        if (v.need_more()) {
            if (have >= buffer.size()) return Err{protocol_error("answer longer than a Modbus RTU frame")};
            if (wait == 0) {
                ClientError e;
                e.kind = ClientError::Kind::TimedOut;
                e.text = "Operation timed out";
                return Err{std::move(e)};
            }
            continue;
        }
        return judge_response_pdu(request, rtu_pdu(std::span<const uint8_t>(buffer.data(), v.length)));
    }
}

Result<std::unique_ptr<ModbusClient>> open_rtu_client(const std::string& port, const serial::SerialSettings& settings) {
    auto p = serial::SerialPort::open(port, settings);
    if (!p) return err(p.error().text);
    return std::unique_ptr<ModbusClient>(std::make_unique<RtuClient>(std::move(p.value())));
}

}  // namespace tavik::modbus
