#pragma once
// A time limit on the waits of one I/O object (a socket, a serial port): while
// the deadline lives, reaching its time cancels the object's pending
// operations, which then end with operation_aborted; expired() tells that
// cancellation from the object's own errors. The timer's completion may
// already be queued when the deadline goes, so it checks that it still counts
// before it touches the object.
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tavik::net {

template <typename IoObject>
class IoDeadline {
public:
    IoDeadline(IoObject& io, std::chrono::steady_clock::time_point at) : timer_(io.get_executor(), at) {
        timer_.async_wait([state = state_, &io](const boost::system::error_code& ec) {
            if (ec || !state->active) return;
            state->expired = true;
            boost::system::error_code ignored;
            io.cancel(ignored);
        });
    }
    IoDeadline(const IoDeadline&) = delete;
    IoDeadline& operator=(const IoDeadline&) = delete;
    ~IoDeadline() { state_->active = false; }

    bool expired() const { return state_->expired; }

private:
    struct State {
        bool active = true;
        bool expired = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    boost::asio::steady_timer timer_;
};

}  // namespace tavik::net
