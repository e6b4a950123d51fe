// RTU frames as a master and the gateway's serial side, and a simulated slave,
// receive them. The first two bytes choose the unit and function a master
// waits for; the rest arrives byte by byte as from a serial line, and in the
// pieces the input's length picks for the gateway's transaction, which throws
// answers of other units and functions away.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "modbus_core/pdu.hpp"
#include "modbus_core/rtu.hpp"
#include "modbus_core/transaction.hpp"

using namespace tavik::modbus;

namespace {

void check_verdict(const FrameVerdict& v, std::size_t have) {
    if (v.complete() && (v.length > have || v.length > max_rtu_frame_size || v.length < 4)) std::abort();
    if (v.need_more() && (v.length <= have || v.length > max_rtu_frame_size)) std::abort();
}

// An answer the check let through holds what was asked.
void check_answer(const Request& request, const Response& r) {
    if (r.kind == Response::Kind::Exception) return;
    if (r.function != static_cast<uint8_t>(request.function)) std::abort();
    if (r.kind == Response::Kind::Registers && r.registers.size() != request.quantity) std::abort();
    if (r.kind == Response::Kind::Bits && r.bits.size() != request.quantity) std::abort();
    if (r.kind == Response::Kind::WriteAck && r.address != request.address) std::abort();
}

Request request_for(uint8_t function, uint8_t quantity) {
    const uint16_t q = static_cast<uint16_t>(quantity % 125 + 1);
    switch (function & 7) {
        case 0: return *make_read_request(FunctionCode::ReadCoils, 0, q);
        case 1: return *make_read_request(FunctionCode::ReadDiscreteInputs, 10, q);
        case 2: return *make_read_request(FunctionCode::ReadHoldingRegisters, 100, q);
        case 3: return *make_read_request(FunctionCode::ReadInputRegisters, 65535, q);
        case 4: return make_write_single_coil(5, true);
        case 5: return make_write_single_register(7, 0x1234);
        case 6: return *make_write_multiple_coils(0, std::vector<bool>(q, true));
        default: return *make_write_multiple_registers(3, std::vector<uint16_t>(q % 123 + 1, 7));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t unit = data[0];
    const Request request = request_for(data[1], data[1] >> 3);
    const auto function = static_cast<uint8_t>(request.function);
    const std::span<const uint8_t> bytes(data + 2, size - 2);

    // Master: judge the answer as it grows, and decode it once complete.
    for (std::size_t have = 0; have <= bytes.size(); ++have) {
        const FrameVerdict v = check_rtu_response(bytes.first(have), unit, function);
        check_verdict(v, have);
        if (v.failed()) break;
        if (v.complete()) {
            const auto frame = bytes.first(v.length);
            Response as_came;
            auto response = parse_response_pdu(request, rtu_pdu(frame), &as_came);
            if (response) check_answer(request, *response);
            break;
        }
    }
    // Gateway: the whole transaction, foreign answers thrown away.
    {
        RtuTransaction t(unit, request, RtuTransaction::Foreign::Skip);
        const std::size_t piece = size % 7 + 1;
        TransactionStep step;
        for (std::size_t at = 0; at < bytes.size() && step.kind == TransactionStep::Kind::NeedMore;) {
            const std::size_t n = std::min({piece, bytes.size() - at, t.room().size()});
            if (n == 0) std::abort();  // a transaction that needs more always has room
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, t.room().begin());
            at += n;
            step = t.received(n);
        }
        if (step.kind == TransactionStep::Kind::Answered) check_answer(request, step.response);
        if (step.kind == TransactionStep::Kind::Failed && step.error.empty()) std::abort();
    }
    // Slave: a request frame, then its PDU as a server reads it.
    for (std::size_t have = 0; have <= bytes.size(); ++have) {
        const FrameVerdict v = check_rtu_request(bytes.first(have));
        check_verdict(v, have);
        if (v.failed()) break;
        if (v.complete()) {
            const RequestParse parsed = parse_request_pdu(rtu_pdu(bytes.first(v.length)));
            if (parsed.status == RequestParse::Status::Ok) {
                // What was read encodes back to a PDU that reads the same.
                const auto pdu = encode_request_pdu(parsed.request);
                const RequestParse again = parse_request_pdu(pdu);
                if (again.status != RequestParse::Status::Ok || !(again.request == parsed.request)) std::abort();
            }
            (void)describe_request_pdu(rtu_pdu(bytes.first(v.length)));
            break;
        }
    }
    return 0;
}
