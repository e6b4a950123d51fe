/*
 * Turns finished Modbus transactions and errno values into the errors and names a client reports.
 * client_result sorts a transaction into data or a ClientError, and client_error_text later gives
 * such an error its text for the log.
 */
#include "modbus/client.hpp"

#include <cerrno>

namespace tavik::modbus {

std::string client_error_text(const ClientError& e) {
    // Named from the code, so an Exception whose text was left empty still gets its name.
    if (e.kind == ClientError::Kind::Exception) return exception_name(e.exception_code);
    return e.text;
}

std::string io_kind_name(int errnum) {
    switch (errnum) {
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EPIPE: return "BrokenPipe";
        case ETIMEDOUT: return "TimedOut";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENETDOWN: return "NetworkDown";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EINTR: return "Interrupted";
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        default: return "Other";
    }
}

ClientError protocol_error(std::string text) {
    ClientError e;
    e.kind = ClientError::Kind::Protocol;
    e.text = std::move(text);
    return e;
}

ClientResult client_result(TransactionStep step) {
    if (step.kind != TransactionStep::Kind::Answered) {
        // An unanswered step starts as Protocol; a wrong value count alone becomes WrongLength and
        // keeps the response for the caller to look at.
        ClientError e = protocol_error(std::move(step.error));
        if (step.error_kind == FrameErrorKind::WrongCount) {
            e.kind = ClientError::Kind::WrongLength;
            e.answer = std::move(step.response);
        }
        return Err{std::move(e)};
    }
    // An exception arrives as an answered step, so it has to become an error here or callers would
    // take it for data.
    if (step.response.kind == Response::Kind::Exception) {
        ClientError e;
        e.kind = ClientError::Kind::Exception;
        e.exception_code = step.response.exception_code;
        e.text = exception_name(step.response.exception_code);
        return Err{std::move(e)};
    }
    return std::move(step.response);
}

}  // namespace tavik::modbus
