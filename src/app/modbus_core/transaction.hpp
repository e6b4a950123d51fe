#pragma once
// One request in flight, without I/O: the frame to send, then the answer
// judged from the bytes as they arrive (the length predicted from what came
// so far, never reading past one frame) and checked against the request
// (unit, transaction identifier, and parse_response_pdu for function,
// exception, values asked and echo). Masters and gateways, RTU and TCP, only
// move bytes and keep time; the verdict is made here.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "modbus_core/pdu.hpp"

namespace tavik::modbus {

struct TransactionStep {
    enum class Kind : uint8_t {
        NeedMore,  // no complete answer yet
        Answered,  // response holds the device's answer (an exception answer too)
        Failed,    // bytes that cannot be the answer to this request: error holds the codec's text
    };
    Kind kind = Kind::NeedMore;
    // Answered: the answer. Failed with WrongCount: the answer as it came.
    Response response;
    std::string error;
    FrameErrorKind error_kind = FrameErrorKind::Truncated;  // Failed only
};

// RTU: unit, PDU, CRC. The request must outlive the transaction.
class RtuTransaction {
public:
    // What becomes of a whole, sound frame from another unit, or with another
    // function (not its exception form): an answer to an earlier request,
    // come late or twice. RTU answers carry nothing else to tell them by.
    enum class Foreign : uint8_t {
        Fail,   // the transaction fails on it
        Skip,   // it is thrown away and the answer still awaited
    };
    RtuTransaction(uint8_t unit, const Request& request, Foreign foreign = Foreign::Fail);
    const std::vector<uint8_t>& frame() const { return frame_; }
    // Where the next read goes; a frame never needs more.
    std::span<uint8_t> room() { return std::span<uint8_t>(buffer_).subspan(have_); }
    // Judges the answer after `n` more bytes arrived in room().
    TransactionStep received(std::size_t n);
    // Whether any byte of an answer has arrived.
    bool started() const { return have_ > 0; }
    // How many foreign frames were thrown away.
    std::size_t skipped() const { return skipped_; }

private:
    uint8_t unit_;
    const Request& request_;
    Foreign foreign_;
    std::size_t skipped_ = 0;
    std::vector<uint8_t> frame_;
    std::array<uint8_t, max_rtu_frame_size> buffer_{};
    std::size_t have_ = 0;
};

// TCP: MBAP header and PDU. The request must outlive the transaction.
class TcpTransaction {
public:
    TcpTransaction(uint16_t transaction_id, uint8_t unit, const Request& request);
    const std::vector<uint8_t>& frame() const { return frame_; }
    // Judges the connection's received bytes, which stay with the connection
    // between transactions: complete frames are taken out of `pending`, and
    // those of other transaction identifiers (late answers to requests given
    // up on) are skipped. After a frame that cannot be read, nothing in
    // `pending` can be trusted and it is emptied.
    TransactionStep judge(std::vector<uint8_t>& pending);

private:
    uint16_t transaction_id_;
    uint8_t unit_;
    const Request& request_;
    std::vector<uint8_t> frame_;
};

}  // namespace tavik::modbus
