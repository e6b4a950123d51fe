/*
 * Builds and judges Modbus TCP frames held in memory. A client frames its request with
 * build_tcp_frame; what comes back goes to check_tcp_frame until that reports a total length, and
 * then read_mbap_header and tcp_pdu split those bytes. Nothing is remembered between calls, so the
 * caller keeps the buffer and passes everything received so far, not just the newest bytes.
 */
#include "modbus_core/tcp.hpp"

#include <fmt/format.h>

#include "common/panic.hpp"
#include "modbus_core/pdu.hpp"

namespace tavik::modbus {

namespace {
// High byte first: 0x01 0x02 gives 258. The index is not checked, so callers test the size before
// they call.
uint16_t mbap_be16(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
}  // namespace

std::vector<uint8_t> build_tcp_frame(uint16_t transaction_id, uint8_t unit_id, std::span<const uint8_t> pdu) {
    if (pdu.empty() || pdu.size() > max_pdu_size) panic(fmt::format("TCP frame with a PDU of {} bytes", pdu.size()));
    // Counts the unit byte too: a 5-byte PDU gives 6, in a frame of 12 bytes.
    const auto length = static_cast<uint16_t>(pdu.size() + 1);
    std::vector<uint8_t> frame;
    frame.reserve(mbap_header_size + pdu.size());
    frame.push_back(static_cast<uint8_t>(transaction_id >> 8));
    frame.push_back(static_cast<uint8_t>(transaction_id & 0xFF));
    frame.push_back(0);
    frame.push_back(0);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length & 0xFF));
    frame.push_back(unit_id);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

FrameVerdict check_tcp_frame(std::span<const uint8_t> bytes) {
    constexpr std::size_t shortest = mbap_header_size + 1;
    // Judged before the length is even complete, so a stream of another protocol fails at 4 bytes.
    if (bytes.size() >= 4) {
        const uint16_t protocol = mbap_be16(bytes, 2);
        if (protocol != 0)
            return FrameVerdict::fail(FrameErrorKind::WrongProtocol, fmt::format("MBAP protocol identifier {}", protocol));
    }
    if (bytes.size() < 6) return FrameVerdict::more(shortest);
    const uint16_t length = mbap_be16(bytes, 4);
    if (length < 2 || length > max_pdu_size + 1)
        return FrameVerdict::fail(FrameErrorKind::BadLength, fmt::format("MBAP length {} outside 2..254", length));
    // The 6 bytes up to and including the length field are not counted in it: length 7 means 13
    // bytes in all.
    const std::size_t total = 6u + length;
    if (bytes.size() < total) return FrameVerdict::more(total);
    return FrameVerdict::done(total);
}

MbapHeader read_mbap_header(std::span<const uint8_t> frame) {
    if (frame.size() < mbap_header_size) panic("MBAP header of fewer than 7 bytes");
    return MbapHeader{mbap_be16(frame, 0), mbap_be16(frame, 2), mbap_be16(frame, 4), frame[6]};
}

// The result points into the caller's bytes and lives no longer than they do.
std::span<const uint8_t> tcp_pdu(std::span<const uint8_t> frame) {
    if (frame.size() <= mbap_header_size) return {};
    return frame.subspan(mbap_header_size);
}

Result<void, FrameError> check_tcp_response_header(const MbapHeader& header, uint16_t transaction_id, uint8_t unit_id) {
    if (header.transaction_id != transaction_id) {
        return Err{FrameError{FrameErrorKind::WrongTransaction,
                              fmt::format("response to transaction {}, request was {}", header.transaction_id, transaction_id)}};
    }
    if (header.unit_id != unit_id) {
        return Err{FrameError{FrameErrorKind::WrongUnit,
                              fmt::format("response from unit {} to a request for unit {}", header.unit_id, unit_id)}};
    }
    return {};
}

}  // namespace tavik::modbus
