#include "modbus_core/transaction.hpp"

#include "modbus_core/rtu.hpp"
#include "modbus_core/tcp.hpp"

namespace tavik::modbus {
namespace {

TransactionStep failed(std::string text) {
    TransactionStep out;
    out.kind = TransactionStep::Kind::Failed;
    out.error = std::move(text);
    return out;
}

TransactionStep answer(const Request& request, std::span<const uint8_t> pdu) {
    auto parsed = parse_response_pdu(request, pdu);
    if (!parsed) return failed(std::move(parsed.error().text));
    TransactionStep out;
    out.kind = TransactionStep::Kind::Answered;
    out.response = std::move(*parsed);
    return out;
}

}  // namespace

RtuTransaction::RtuTransaction(uint8_t unit, const Request& request)
    : unit_(unit), request_(request), frame_(build_rtu_frame(unit, encode_request_pdu(request))) {}

TransactionStep RtuTransaction::received(std::size_t n) {
    have_ += std::min(n, buffer_.size() - have_);
    const std::span<const uint8_t> bytes(buffer_.data(), have_);
    const FrameVerdict v = check_rtu_response(bytes, unit_, static_cast<uint8_t>(request_.function));
    if (v.failed()) return failed(v.error.text);
    if (v.need_more()) {
        if (have_ >= buffer_.size()) return failed("answer longer than a Modbus RTU frame");
        return {};
    }
    return answer(request_, rtu_pdu(bytes.first(v.length)));
}

TcpTransaction::TcpTransaction(uint16_t transaction_id, uint8_t unit, const Request& request)
    : transaction_id_(transaction_id),
      unit_(unit),
      request_(request),
      frame_(build_tcp_frame(transaction_id, unit, encode_request_pdu(request))) {}

TransactionStep TcpTransaction::judge(std::vector<uint8_t>& pending) {
    while (!pending.empty()) {
        const FrameVerdict v = check_tcp_frame(pending);
        if (v.failed()) {
            pending.clear();
            return failed(v.error.text);
        }
        if (v.need_more()) break;
        const std::vector<uint8_t> frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(v.length));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(v.length));
        const MbapHeader header = read_mbap_header(frame);
        if (header.transaction_id != transaction_id_) continue;
        if (auto h = check_tcp_response_header(header, transaction_id_, unit_); !h) return failed(h.error().text);
        return answer(request_, tcp_pdu(frame));
    }
    return {};
}

}  // namespace tavik::modbus
