#pragma once
// One Modbus request in flight on a bus: the request goes out framed for its
// transport, the answer is judged by the codec and checked against the
// request. The bus thread owns its client; nothing here is shared.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "modbus_core/pdu.hpp"
#include "modbus_core/transaction.hpp"

namespace tavik::modbus {

// The outcomes the master tells apart besides data.
struct ClientError {
    enum class Kind : uint8_t {
        Exception,  // the device answered with an exception: exception_code
        TimedOut,   // no (complete) answer in the time given
        Io,         // the line or connection failed: io_kind names how
        Protocol,   // an answer that does not fit the request
        // A well-formed read answer with another number of values than asked:
        // answer holds it as it came.
        WrongLength,
    };
    Kind kind = Kind::Io;
    uint8_t exception_code = 0;
    std::string text;
    std::string io_kind;  // Io only: "ConnectionReset", "BrokenPipe", "UnexpectedEof", ...
    Response answer;      // WrongLength only
};

using ClientResult = Result<Response, ClientError>;

class ModbusClient {
public:
    virtual ~ModbusClient() = default;
    // Sends the request to the unit and waits at most `timeout` for its answer.
    // A Response is never of kind Exception: that is a ClientError.
    virtual ClientResult call(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) = 0;
};

ClientError protocol_error(std::string text);

// A finished transaction as the master tells it apart: data, the device's
// exception, an answer of another length than asked, or a protocol error for
// any other answer that does not fit the request.
// Precondition: step is not NeedMore.
ClientResult client_result(TransactionStep step);

// The text of an error for log details: the exception's name or the error text.
std::string client_error_text(const ClientError& e);

// How an errno value is named in "kind=" details.
std::string io_kind_name(int errnum);

}  // namespace tavik::modbus
