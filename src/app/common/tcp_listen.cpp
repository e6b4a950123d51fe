#include "common/tcp_listen.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::net {
namespace asio = boost::asio;
using asio::ip::tcp;

boost::system::error_code listen_tcp(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return {errno, boost::system::system_category()};
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

RemotePeer remote_peer(const tcp::socket& socket) {
    RemotePeer peer;
    boost::system::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return peer;
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    peer.ip = address.to_string();
    peer.port = remote.port();
    return peer;
}

bool accept_error_is_transient(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool accept_error_is_transient(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() && accept_error_is_transient(ec.value());
}

bool keep_alive(int fd) {
    const int on = 1;
    const int idle = static_cast<int>(kKeepAliveIdle.count());
    const int interval = static_cast<int>(kKeepAliveInterval.count());
    const int probes = kKeepAliveProbes;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

AcceptAttempt accept_now(tcp::acceptor& acceptor) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        // A connection without probes is still served; only a vanished peer
        // then waits for the eviction to be found.
        (void)keep_alive(fd);
        return {AcceptAttempt::Kind::Accepted, fd};
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return {AcceptAttempt::Kind::Drained, -1, e};
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) return {AcceptAttempt::Kind::Again, -1, e};
    return {AcceptAttempt::Kind::Failed, -1, e};
}

AcceptBackoff::Step AcceptBackoff::failed(bool grow) {
    // A pause that is kept is not drawn again: only the failures that grow it
    // advance the back-off.
    const bool first = backoff_.failures() == 0;
    if (first) pause_ = *backoff_.next();
    const auto pause = pause_;
    if (grow) pause_ = *backoff_.next();
    return {pause, first};
}

AcceptLoop::AcceptLoop(tcp::acceptor& acceptor, Options options)
    : acceptor_(acceptor), options_(options), protocol_(tcp::v4()), backoff_(options.first_pause) {
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor_.local_endpoint(ec);
    if (!ec) protocol_ = local.protocol();
}

asio::awaitable<boost::system::error_code> AcceptLoop::next(
    tcp::socket& socket, const std::function<void(const boost::system::error_code&)>& on_failure) {
    for (;;) {
        boost::system::error_code ec;
        if (must_wait_) {
            co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            // A server that serves on looks at the backlog after any other
            // failure of the wait.
            if (ec && (!options_.keep_serving || ec == asio::error::operation_aborted || !acceptor_.is_open()))
                co_return ec;
            must_wait_ = false;
        }
        const AcceptAttempt got = accept_now(acceptor_);
        if (got.kind == AcceptAttempt::Kind::Accepted) {
            socket.assign(protocol_, got.fd, ec);
            if (!ec) co_return ec;
            ::close(got.fd);
            if (!options_.keep_serving) co_return ec;
            continue;
        }
        if (got.kind == AcceptAttempt::Kind::Drained) {
            // Every waiting peer got in: the shortage is over.
            backoff_.reset();
            must_wait_ = true;
            continue;
        }
        // Another waiter took it, or the peer gave up before we got to it.
        if (got.kind == AcceptAttempt::Kind::Again) continue;
        if (options_.keep_serving && got.error == EPERM) continue;
        ec.assign(got.error, boost::system::system_category());
        const bool transient = accept_error_is_transient(ec);
        if (!transient && !options_.keep_serving) co_return ec;
        // Short of descriptors or memory (or, when serving on, anything
        // unforeseen): wait, and accept again; the backlog keeps the waiting
        // peers. Only a shortage makes the next pause longer.
        const AcceptBackoff::Step step = backoff_.failed(transient);
        if (step.log && on_failure) on_failure(ec);
        asio::steady_timer pause(co_await asio::this_coro::executor, step.pause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        must_wait_ = true;
    }
}

asio::awaitable<boost::system::error_code> accept_connection(
    tcp::acceptor& acceptor, tcp::socket& socket,
    const std::function<void(const boost::system::error_code&)>& on_transient) {
    AcceptLoop loop(acceptor);
    co_return co_await loop.next(socket, on_transient);
}

}  // namespace tavik::net
