#include "modbus_gateway/rtu_link.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/io_deadline.hpp"
#include "modbus_core/transaction.hpp"

namespace tavik::modbus {
namespace asio = boost::asio;

RtuLink::RtuLink(const asio::any_io_executor& ex, std::unique_ptr<serial::SerialLine> line)
    : line_(std::move(line)), ready_(ex, line_->descriptor()) {}

// The line closes its descriptor; the runtime only stops watching it.
RtuLink::~RtuLink() { ready_.release(); }

namespace {

using Clock = std::chrono::steady_clock;

// The system's text without the error's number, as the runtime gives it.
std::string error_text(const serial::SerialError& e) {
    if (e.kind == serial::SerialErrorKind::Os) return std::system_category().message(e.errnum);
    return e.text;
}

// A read of a line whose descriptor showed ready: the bytes it gave (at least
// one), none (woken without bytes: wait again), or the port's error text.
using ReadyRead = Result<std::optional<std::size_t>, std::string>;
ReadyRead read_ready(serial::SerialLine& line, std::span<uint8_t> buffer) {
    auto got = line.read(buffer, serial::LineDuration::zero());
    if (got) return std::optional<std::size_t>(*got);
    if (got.error().kind == serial::SerialErrorKind::TimedOut) return std::optional<std::size_t>();
    return Err{error_text(got.error())};
}

// Writes the frame to a line whose descriptor showed room: nothing, or how the
// transaction ends.
std::optional<RtuOutcome> write_ready(serial::SerialLine& line, std::span<const uint8_t> frame, Clock::time_point at) {
    auto written = line.write(frame, std::max(at - Clock::now(), Clock::duration::zero()));
    if (written) return std::nullopt;
    RtuOutcome out;
    out.kind = written.error().kind == serial::SerialErrorKind::TimedOut ? RtuOutcome::Kind::TimedOut
                                                                         : RtuOutcome::Kind::Failed;
    out.error = error_text(written.error());
    return out;
}

}  // namespace

asio::awaitable<bool> RtuLink::discard_until(std::chrono::steady_clock::time_point until) {
    const net::IoDeadline deadline(ready_, until);
    std::array<uint8_t, max_rtu_frame_size> scratch;
    for (;;) {
        boost::system::error_code ec;
        co_await ready_.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        const ReadyRead got = read_ready(*line_, scratch);
        if (!got) co_return false;
        if (*got) co_return true;
    }
}

asio::awaitable<void> RtuLink::settle(std::chrono::steady_clock::time_point since,
                                      std::chrono::steady_clock::time_point hold_until,
                                      std::chrono::microseconds silence,
                                      std::chrono::steady_clock::time_point give_up) {
    auto heard = since;
    for (;;) {
        const auto until = std::min(std::max(hold_until, heard + silence), give_up);
        if (Clock::now() >= until) co_return;
        if (!co_await discard_until(until)) co_return;
        heard = Clock::now();
    }
}

asio::awaitable<RtuOutcome> RtuLink::transact(uint8_t unit, const Request& request, std::chrono::milliseconds timeout) {
    RtuOutcome out;
    // Answers of other units or functions are late or repeated answers to
    // earlier requests: thrown away, while this one's answer is still awaited.
    RtuTransaction transaction(unit, request, RtuTransaction::Foreign::Skip);
    // Whatever arrived outside a transaction (a late answer, line noise) is not ours.
    line_->discard_input();

    const auto at = Clock::now() + timeout;
    const net::IoDeadline deadline(ready_, at);

    // A terminal reports room only while little is queued, so the frame then
    // goes at once; the write still keeps to what is left of the time.
    boost::system::error_code ec;
    co_await ready_.async_wait(asio::posix::stream_descriptor::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        out.kind = deadline.expired() ? RtuOutcome::Kind::TimedOut : RtuOutcome::Kind::Failed;
        out.error = ec.message();
        co_return out;
    }
    if (std::optional<RtuOutcome> failed = write_ready(*line_, transaction.frame(), at)) co_return std::move(*failed);

    TransactionStep step;
    for (;;) {
        co_await ready_.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        ReadyRead got = ec ? ReadyRead(Err{ec.message()}) : read_ready(*line_, transaction.room());
        if (!got) {
            if (deadline.expired()) {
                out.kind = RtuOutcome::Kind::TimedOut;
            } else {
                out.kind = RtuOutcome::Kind::Failed;
                out.error = std::move(got.error());
            }
            co_return out;
        }
        if (!*got) continue;
        step = transaction.received(**got);
        if (step.kind != TransactionStep::Kind::NeedMore) break;
    }
    if (step.kind == TransactionStep::Kind::Failed) {
        out.kind = RtuOutcome::Kind::Failed;
        out.error = std::move(step.error);
        co_return out;
    }
    out.kind = RtuOutcome::Kind::Answered;
    out.response = std::move(step.response);
    co_return out;
}

}  // namespace tavik::modbus
