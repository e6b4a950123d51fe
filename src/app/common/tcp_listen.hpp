#pragma once
// Listening TCP sockets for every server of the program. Descriptors are
// close-on-exec from their birth (socket and accept4 with SOCK_CLOEXEC): a
// child program started while a connection is open never holds our sockets,
// so a restarted program can bind its ports again. A listener survives
// running short of descriptors or memory: such an accept failure is retried
// after a pause instead of ending the server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "foundation/backoff.hpp"

namespace tavik::net {

// Opens (close-on-exec, non-blocking), sets address reuse, binds and listens;
// the error of the first step that failed.
boost::system::error_code listen_tcp(boost::asio::ip::tcp::acceptor& acceptor,
                                     const boost::asio::ip::tcp::endpoint& endpoint);

// A connected socket's peer as the servers count and log it: its IP address
// (an IPv4-mapped IPv6 peer as its IPv4 address, so one host is one address)
// and port; an empty address when the socket cannot tell.
struct RemotePeer {
    std::string ip;
    uint16_t port = 0;
};
RemotePeer remote_peer(const boost::asio::ip::tcp::socket& socket);

// Accept failures that pass once descriptors or memory are free again
// (EMFILE, ENFILE, ENOBUFS, ENOMEM).
bool accept_error_is_transient(const boost::system::error_code& ec);
bool accept_error_is_transient(int error);

// Every accepted connection probes a silent peer: a peer that vanished
// without closing (power lost, a rebooted master, a NAT binding expired) is
// found within kKeepAliveIdle + kKeepAliveProbes x kKeepAliveInterval of its
// last word (3 minutes), and its connection ends, giving its seat back.
inline constexpr std::chrono::seconds kKeepAliveIdle{120};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 4;

// Turns the probes above on for a connected socket; false when the system
// refused one of the options.
bool keep_alive(int fd);

// What one accept without waiting gave.
struct AcceptAttempt {
    enum class Kind {
        Accepted,  // fd holds the connection, close-on-exec, non-blocking, with keep_alive
        Drained,   // nobody is waiting any more
        Again,     // interrupted, or the peer gave up before we got to it: try again now
        Failed,    // error says why
    };
    Kind kind;
    int fd = -1;
    int error = 0;
};
AcceptAttempt accept_now(boost::asio::ip::tcp::acceptor& acceptor);

// The pauses between accepts while they fail, and whether a failure is the
// first of its run (the one worth a log record). Each pause doubles the one
// before up to kLongestPause, unless the failure asks to keep it.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstPause{100};
    static constexpr std::chrono::milliseconds kLongestPause{1000};

    explicit AcceptBackoff(std::chrono::milliseconds first_pause = kFirstPause)
        : backoff_(Backoff::growing(first_pause, 2, kLongestPause)) {}

    struct Step {
        std::chrono::milliseconds pause;
        bool log;
    };
    Step failed(bool grow = true);
    // The run of failures is over.
    void reset() { backoff_.reset(); }

private:
    Backoff backoff_;
    std::chrono::milliseconds pause_{0};  // the pause of the next failure of this run
};

// How an AcceptLoop takes failures.
struct AcceptOptions {
    std::chrono::milliseconds first_pause = AcceptBackoff::kFirstPause;
    // For a server that must not stop: only the listener's closing ends
    // next(). A peer the firewall refuses (EPERM) is passed over like one
    // that gave up; any other lasting failure is paused over like a
    // shortage, without making the pause longer. Otherwise a failure other
    // than a shortage is returned.
    bool keep_serving = false;
};

// The accepts of one listener, one connection after another. A connection is
// taken at once while peers wait in the backlog; only once none waits does
// the next call wait for one. Failures are paused over with a growing pause
// (AcceptBackoff), reported through on_failure once per run of failures; a
// run ends when the backlog is empty.
class AcceptLoop {
public:
    using Options = AcceptOptions;

    // The acceptor listens already (listen_tcp).
    explicit AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, Options options = {});

    // The next connection, in `socket`, close-on-exec and non-blocking from
    // its birth; the error that ends accepting otherwise.
    boost::asio::awaitable<boost::system::error_code> next(
        boost::asio::ip::tcp::socket& socket,
        const std::function<void(const boost::system::error_code&)>& on_failure);

private:
    boost::asio::ip::tcp::acceptor& acceptor_;
    const Options options_;
    boost::asio::ip::tcp protocol_;
    AcceptBackoff backoff_;
    bool must_wait_ = true;  // the backlog was empty, or a failure was paused over
};

// One connection of a fresh AcceptLoop: waits for it and accepts it into
// `socket`. Transient failures are reported through on_transient once per run
// of failures and retried after a growing pause; any other failure is returned.
boost::asio::awaitable<boost::system::error_code> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket,
    const std::function<void(const boost::system::error_code&)>& on_transient);

}  // namespace tavik::net
