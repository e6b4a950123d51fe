#pragma once
// The gateway's RTU client: one transaction at a time on an open serial line,
// asynchronously on the gateway's runtime. The codec judges the bytes
// (RtuTransaction); this layer only moves them and keeps the time limit. The
// runtime waits until the line's descriptor is ready; the line then moves the
// bytes, which never makes it wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "modbus_core/pdu.hpp"
#include "serial/serial_line.hpp"

namespace tavik::modbus {

struct RtuOutcome {
    enum class Kind : uint8_t {
        Answered,  // response holds the slave's answer (possibly an exception answer)
        TimedOut,  // no complete answer within the time limit
        Failed,    // I/O error or an answer that does not fit the request: error holds the text
    };
    Kind kind = Kind::Failed;
    Response response;
    std::string error;
};

class RtuLink {
public:
    // Takes over the line, which must have a descriptor to wait on.
    RtuLink(const boost::asio::any_io_executor& ex, std::unique_ptr<serial::SerialLine> line);
    RtuLink(const RtuLink&) = delete;
    RtuLink& operator=(const RtuLink&) = delete;
    ~RtuLink();

    // Sends the request to `unit` and waits for its answer, which must match the
    // request (function, unit, echo, and as many values as asked). A whole
    // answer of another unit or function is thrown away and the wait goes on.
    boost::asio::awaitable<RtuOutcome> transact(uint8_t unit, const Request& request,
                                                std::chrono::milliseconds timeout);

    // Keeps the line until it is quiet enough for the next request, throwing
    // away every byte that arrives meanwhile (a late or repeated answer, noise):
    // until `hold_until`, and until nothing has arrived for `silence` (counted
    // from `since`, the end of the last transaction, and from every byte heard
    // after it). A line that never falls silent is left at `give_up`. A port
    // error ends the wait at once; the next transaction reports it.
    boost::asio::awaitable<void> settle(std::chrono::steady_clock::time_point since,
                                        std::chrono::steady_clock::time_point hold_until,
                                        std::chrono::microseconds silence,
                                        std::chrono::steady_clock::time_point give_up);

private:
    // Whether bytes came (and were thrown away) before `until`.
    boost::asio::awaitable<bool> discard_until(std::chrono::steady_clock::time_point until);

    std::unique_ptr<serial::SerialLine> line_;
    // The line's descriptor, only watched: the line keeps it and closes it.
    boost::asio::posix::stream_descriptor ready_;
};

}  // namespace tavik::modbus
