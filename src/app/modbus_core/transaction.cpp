/*
 * Carries one Modbus request from its encoded frame to a verdict on the answer, for RTU and for
 * TCP. Both constructors build the frame at once; the caller sends it and then reports bytes,
 * through received() or judge(), until the step is no longer NeedMore. Each finds the frame's end
 * first, then lets answer() check the PDU against the request. RTU keeps its bytes in the
 * transaction, while TCP works on a buffer that the connection owns.
 */
#include "modbus_core/transaction.hpp"

#include <algorithm>

#include "modbus_core/rtu.hpp"
#include "modbus_core/tcp.hpp"

namespace tavik::modbus {
namespace {

TransactionStep failed(FrameError e) {
    TransactionStep out;
    out.kind = TransactionStep::Kind::Failed;
    out.error = std::move(e.text);
    out.error_kind = e.kind;
    return out;
}

TransactionStep answer(const Request& request, std::span<const uint8_t> pdu) {
    TransactionStep out;
    // The parser also fills out.response when it fails, and the failed step takes it over: a wrong
    // count thus arrives with the registers that were read.
    auto parsed = parse_response_pdu(request, pdu, &out.response);
    if (!parsed) {
        TransactionStep f = failed(std::move(parsed.error()));
        f.response = std::move(out.response);
        return f;
    }
    out.kind = TransactionStep::Kind::Answered;
    out.response = std::move(*parsed);
    return out;
}

bool foreign(FrameErrorKind kind) { return kind == FrameErrorKind::WrongUnit || kind == FrameErrorKind::WrongFunction; }

}  // namespace

RtuTransaction::RtuTransaction(uint8_t unit, const Request& request, Foreign foreign)
    : unit_(unit),
      request_(request),
      foreign_(foreign),
      frame_(build_rtu_frame(unit, encode_request_pdu(request))) {}

TransactionStep RtuTransaction::received(std::size_t n) {
    // Capped to the room left, so have_ stays within the buffer whatever n is.
    have_ += std::min(n, buffer_.size() - have_);
    // One read can bring several frames, so what follows a discarded one is judged at once,
    // without waiting for more bytes.
    for (;;) {
        const std::span<const uint8_t> bytes(buffer_.data(), have_);
        const FrameVerdict v = check_rtu_response(bytes, unit_, static_cast<uint8_t>(request_.function));
        if (v.failed() && foreign_ == Foreign::Skip && foreign(v.error.kind)) {
            // Framed by its own unit and function; only a whole frame with a
            // sound CRC is taken for a foreign answer, anything else is noise.
            if (have_ < 2) return {};
            // Clearing bit 7 gives the function an exception belongs to: 0x84 is checked as
            // function 4.
            const FrameVerdict own = check_rtu_response(bytes, bytes[0], static_cast<uint8_t>(bytes[1] & 0x7F));
            if (own.failed()) return failed(std::move(own.error));
            if (own.need_more()) return {};
            // The rest moves to the front, where the next pass and room() expect it. Source and
            // target may overlap; copying forwards to a lower place allows that.
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(own.length),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(have_), buffer_.begin());
            have_ -= own.length;
            ++skipped_;
            continue;
        }
        if (v.failed()) return failed(v.error);
        if (v.need_more()) {
            // With the buffer full room() is empty, so waiting for more could never end.
            if (have_ >= buffer_.size()) return failed({FrameErrorKind::Overlong, "answer longer than a Modbus RTU frame"});
            return {};
        }
        return answer(request_, rtu_pdu(bytes.first(v.length)));
    }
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
            return failed(v.error);
        }
        if (v.need_more()) break;
        // Copied out before the erase, which would invalidate a view into pending. Whatever
        // follows this frame stays there for the next transaction.
        const std::vector<uint8_t> frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(v.length));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(v.length));
        const MbapHeader header = read_mbap_header(frame);
        if (header.transaction_id != transaction_id_) continue;
        // The identifier already matches, so only the unit can still be refused here.
        if (auto h = check_tcp_response_header(header, transaction_id_, unit_); !h) return failed(h.error());
        return answer(request_, tcp_pdu(frame));
    }
    return {};
}

}  // namespace tavik::modbus
