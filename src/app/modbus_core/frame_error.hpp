#pragma once
// What a Modbus codec answers when bytes do not make the frame or the response
// they should. The text names the problem and the values involved; sessions log
// it as a protocol error.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik::modbus {

enum class FrameErrorKind : uint8_t {
    Truncated,          // fewer bytes than the frame's own fields announce
    Overlong,           // more bytes than the frame's own fields announce, or over a size limit
    BadCrc,             // RTU checksum does not match
    WrongUnit,          // answer from another unit than the one asked
    WrongFunction,      // function code neither the request's nor its exception form
    WrongByteCount,     // byte count impossible for the function
    WrongCount,         // a well-formed read answer with another number of values than asked
    WrongEcho,          // write answer does not repeat the request's address, value or quantity
    WrongTransaction,   // MBAP transaction identifier of another request
    WrongProtocol,      // MBAP protocol identifier not 0
    BadLength,          // MBAP length field outside 2..254
    UnsupportedFunction,// function whose frame length cannot be told (RTU request side)
};

struct FrameError {
    FrameErrorKind kind = FrameErrorKind::Truncated;
    std::string text;
};

// The answer of an incremental frame check over the bytes received so far.
struct FrameVerdict {
    enum class Status : uint8_t { NeedMore, Complete, Error };
    Status status = Status::NeedMore;
    // NeedMore: the total number of bytes known to be needed so far (more than
    // were given); Complete: the frame's length (bytes beyond it are not part of it).
    std::size_t length = 0;
    FrameError error;  // Error only

    bool need_more() const { return status == Status::NeedMore; }
    bool complete() const { return status == Status::Complete; }
    bool failed() const { return status == Status::Error; }

    static FrameVerdict more(std::size_t needed) { return {Status::NeedMore, needed, {}}; }
    static FrameVerdict done(std::size_t length) { return {Status::Complete, length, {}}; }
    static FrameVerdict fail(FrameErrorKind kind, std::string text) {
        return {Status::Error, 0, {kind, std::move(text)}};
    }
};

}  // namespace tavik::modbus
