#pragma once
// The accept loop of a server that a shortage of memory must not end: a
// connection whose state cannot be allocated costs that connection alone
// (closed unserved as its socket goes), and the next one is accepted after a
// pause, so that a lasting shortage is no busy loop.
#include <chrono>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::net {

// Runs `step()`, an awaitable that accepts and serves one connection and
// gives whether to go on, until it gives false. An exception from a step is
// handed to `failed()` inside its catch (which may rethrow what it cannot
// take), and the next step comes after `pause`: awaited on the caller's
// executor, or slept on this thread when not even the pause's timer can be had.
template <class Step, class Failed>
boost::asio::awaitable<void> accept_through_shortages(std::chrono::milliseconds pause, Step step, Failed failed) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    bool starved = false;
    for (;;) {
        bool pausing = false;
        try {
            if (starved) {
                starved = false;
                pausing = true;
                timer.expires_after(pause);
                boost::system::error_code ignored;
                co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
                pausing = false;
            }
            if (!co_await step()) co_return;
        } catch (...) {
            starved = true;
            if (pausing) std::this_thread::sleep_for(pause);
            failed();
        }
    }
}

}  // namespace tavik::net
