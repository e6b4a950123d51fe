#include "modbus_gateway/rtu_link.hpp"

#include <termios.h>

#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "modbus_core/transaction.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;

RtuLink::RtuLink(const asio::any_io_executor& ex, serial::SerialPort port) : descriptor_(ex), timer_(ex) {
    descriptor_.assign(port.release());
}

RtuLink::~RtuLink() {
    boost::system::error_code ec;
    descriptor_.close(ec);
}

namespace {

// Shared between a transaction and its timer: the timer's handler may run after
// the transaction has returned, and must then do nothing.
struct Deadline {
    bool active = true;
    bool expired = false;
};

std::string count_mismatch(const Request& request, const Response& response) {
    if (response.kind == Response::Kind::Registers && response.registers.size() != request.quantity)
        return "Invalid response length: " + std::to_string(response.registers.size()) + " registers for " +
               std::to_string(request.quantity) + " asked";
    if (response.kind == Response::Kind::Bits && response.bits.size() != request.quantity)
        return "Invalid response length: " + std::to_string(response.bits.size()) + " bits for " +
               std::to_string(request.quantity) + " asked";
    return {};
}

}  // namespace

asio::awaitable<RtuOutcome> RtuLink::transact(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) {
    RtuOutcome out;
    RtuTransaction transaction(unit, request);
    // Whatever arrived outside a transaction (a late answer, line noise) is not ours.
    ::tcflush(descriptor_.native_handle(), TCIFLUSH);

    auto deadline = std::make_shared<Deadline>();
    timer_.expires_after(timeout);
    timer_.async_wait([deadline, this](boost::system::error_code ec) {
        if (ec || !deadline->active) return;
        deadline->expired = true;
        boost::system::error_code ignored;
        descriptor_.cancel(ignored);
    });
    struct Disarm {
        std::shared_ptr<Deadline> d;
        asio::steady_timer& t;
        ~Disarm() {
            d->active = false;
            t.cancel();
        }
    } disarm{deadline, timer_};

    boost::system::error_code ec;
    co_await asio::async_write(descriptor_, asio::buffer(transaction.frame()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        out.kind = deadline->expired ? RtuOutcome::Kind::TimedOut : RtuOutcome::Kind::Failed;
        out.error = ec.message();
        co_return out;
    }

    TransactionStep step;
    for (;;) {
        const std::span<uint8_t> room = transaction.room();
        std::size_t n = co_await descriptor_.async_read_some(asio::buffer(room.data(), room.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (deadline->expired) {
                out.kind = RtuOutcome::Kind::TimedOut;
            } else {
                out.kind = RtuOutcome::Kind::Failed;
                out.error = ec == asio::error::eof ? std::string("the port went away") : ec.message();
            }
            co_return out;
        }
        step = transaction.received(n);
        if (step.kind != TransactionStep::Kind::NeedMore) break;
    }
    if (step.kind == TransactionStep::Kind::Failed) {
        out.kind = RtuOutcome::Kind::Failed;
        out.error = std::move(step.error);
        co_return out;
    }
    if (std::string e = count_mismatch(request, step.response); !e.empty()) {
        out.kind = RtuOutcome::Kind::Failed;
        out.error = std::move(e);
        co_return out;
    }
    out.kind = RtuOutcome::Kind::Answered;
    out.response = std::move(step.response);
    co_return out;
}

}  // namespace tavik::modbus
