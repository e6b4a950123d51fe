#pragma once
// The gateway's RTU client: one transaction at a time on an open serial port,
// asynchronously on the gateway's runtime. The codec judges the bytes
// (check_rtu_response, parse_response_pdu); this layer only moves them and
// keeps the time limit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "modbus_core/pdu.hpp"
#include "serial/serial_port.hpp"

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
    // Takes over the open port's descriptor.
    RtuLink(const boost::asio::any_io_executor& ex, serial::SerialPort port);
    RtuLink(const RtuLink&) = delete;
    RtuLink& operator=(const RtuLink&) = delete;
    ~RtuLink();

    // Sends the request to `unit` and waits for its answer, which must match the
    // request (function, unit, echo, and as many values as asked).
    boost::asio::awaitable<RtuOutcome> transact(uint8_t unit, const Request& request,
                                                std::chrono::milliseconds timeout);

private:
    boost::asio::posix::stream_descriptor descriptor_;
    boost::asio::steady_timer timer_;
};

}  // namespace tavik::modbus
