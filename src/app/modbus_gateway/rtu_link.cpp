#include "modbus_gateway/rtu_link.hpp"

#include <termios.h>

#include <array>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/io_deadline.hpp"
#include "modbus_core/transaction.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;

RtuLink::RtuLink(const asio::any_io_executor& ex, serial::SerialPort port) : descriptor_(ex) {
    descriptor_.assign(port.release());
}

RtuLink::~RtuLink() {
    boost::system::error_code ec;
    descriptor_.close(ec);
}

namespace {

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

asio::awaitable<bool> RtuLink::discard_until(std::chrono::steady_clock::time_point until) {
    const net::IoDeadline deadline(descriptor_, until);
    std::array<uint8_t, max_rtu_frame_size> scratch;
    boost::system::error_code ec;
    co_await descriptor_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> RtuLink::settle(std::chrono::steady_clock::time_point since,
                                      std::chrono::steady_clock::time_point hold_until,
                                      std::chrono::microseconds silence,
                                      std::chrono::steady_clock::time_point give_up) {
    auto heard = since;
    for (;;) {
        const auto until = std::min(std::max(hold_until, heard + silence), give_up);
        if (std::chrono::steady_clock::now() >= until) co_return;
        if (!co_await discard_until(until)) co_return;
        heard = std::chrono::steady_clock::now();
    }
}

asio::awaitable<RtuOutcome> RtuLink::transact(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) {
    RtuOutcome out;
    RtuTransaction transaction(unit, request);
    // Whatever arrived outside a transaction (a late answer, line noise) is not ours.
    ::tcflush(descriptor_.native_handle(), TCIFLUSH);

    const net::IoDeadline deadline(descriptor_, std::chrono::steady_clock::now() + timeout);

    boost::system::error_code ec;
    co_await asio::async_write(descriptor_, asio::buffer(transaction.frame()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        out.kind = deadline.expired() ? RtuOutcome::Kind::TimedOut : RtuOutcome::Kind::Failed;
        out.error = ec.message();
        co_return out;
    }

    TransactionStep step;
    for (;;) {
        const std::span<uint8_t> room = transaction.room();
        std::size_t n = co_await descriptor_.async_read_some(asio::buffer(room.data(), room.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (deadline.expired()) {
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
