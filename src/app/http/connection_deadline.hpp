#pragma once
// The one deadline of a connection. A deadline that moves later (the next idle
// wait after an answer, the next chunk of a file) is only noted: the timer
// wakes at its old time and sleeps again until the new one. Only an earlier
// deadline re-arms it, so a keep-alive request costs no timer work. At the
// deadline the socket is closed (or, when asked, only what waits on it
// cancelled) and what waits on it ends with operation_aborted, read as
// beast::error::timeout (see after_io).
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace tavik::http {

class ConnectionDeadline {
public:
    using Clock = boost::asio::steady_timer::clock_type;
    using error_code = boost::system::error_code;

    // Used on the socket's executor only.
    explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
        : socket_(socket), timer_(socket.get_executor()) {}

    // What owns the socket and this deadline: a pending watch holds it.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    void expire_after(Clock::duration d) { expire_at(Clock::now() + d); }
    void expire_never() { deadline_ = Clock::time_point::max(); }
    void expire_at(Clock::time_point at) { arm(at, false); }
    // The same, but what waits is only cancelled and the socket stays open, so
    // the request that came too slowly can still be answered.
    void expire_at_keeping_socket(Clock::time_point at) { arm(at, true); }
    // What an I/O error means here: after the deadline, a timeout.
    error_code after_io(const error_code& ec) const { return ec && timed_out_ ? boost::beast::error::timeout : ec; }
    // Whether the deadline has passed: what waited on the socket was ended.
    bool expired() const { return timed_out_; }
    // A deadline that passed by the server's own lateness is taken back: the
    // connection goes on, and its errors read as themselves again.
    void take_back() { timed_out_ = false; }
    // The watch's pending wait lets its owner go.
    void cancel() { timer_.cancel(); }

private:
    void arm(Clock::time_point at, bool keep_socket) {
        deadline_ = at;
        keep_socket_ = keep_socket;
        if (at < wake_) watch_until(at);
    }
    void watch_until(Clock::time_point at) {
        wake_ = at;
        timer_.expires_at(at);
        timer_.async_wait([this, held = owner_.lock(), round = ++watch_round_](const error_code& ec) {
            if (ec || round != watch_round_) return;  // cancelled or re-armed meanwhile
            on_watch();
        });
    }
    void on_watch() {
        wake_ = Clock::time_point::max();
        if (deadline_ == Clock::time_point::max()) return;  // nothing waits; the next deadline arms it again
        if (deadline_ > Clock::now()) return watch_until(deadline_);
        timed_out_ = true;
        error_code ignored;
        if (keep_socket_) {
            socket_.cancel(ignored);
        } else {
            socket_.close(ignored);
        }
    }

    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    std::weak_ptr<void> owner_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point wake_ = Clock::time_point::max();  // when the timer's wait ends; max: none
    uint64_t watch_round_ = 0;
    bool timed_out_ = false;
    bool keep_socket_ = false;
};

}  // namespace tavik::http
