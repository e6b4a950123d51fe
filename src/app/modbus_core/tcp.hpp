#pragma once
// Modbus TCP framing: the 7-byte MBAP header (transaction identifier, protocol
// identifier 0, length of unit + PDU, unit identifier) followed by the PDU.
// No I/O: the socket layer moves bytes, these functions judge them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "modbus_core/frame_error.hpp"

namespace tavik::modbus {

inline constexpr std::size_t mbap_header_size = 7;

struct MbapHeader {
    uint16_t transaction_id = 0;
    uint16_t protocol_id = 0;
    uint16_t length = 0;  // unit identifier + PDU
    uint8_t unit_id = 0;
    friend bool operator==(const MbapHeader&, const MbapHeader&) = default;
};

// Precondition: a PDU of 1..253 bytes; else a panic.
std::vector<uint8_t> build_tcp_frame(uint16_t transaction_id, uint8_t unit_id, std::span<const uint8_t> pdu);

// Judges the bytes received so far from a stream: the protocol identifier must
// be 0 and the length 2..254 (a PDU of 1..253 bytes); the frame is 6 + length bytes.
FrameVerdict check_tcp_frame(std::span<const uint8_t> bytes);

// Precondition: at least 7 bytes.
MbapHeader read_mbap_header(std::span<const uint8_t> frame);
// The PDU of a complete frame.
std::span<const uint8_t> tcp_pdu(std::span<const uint8_t> frame);

// A client's check of an answer's header against its request's.
Result<void, FrameError> check_tcp_response_header(const MbapHeader& header, uint16_t transaction_id, uint8_t unit_id);

}  // namespace tavik::modbus
