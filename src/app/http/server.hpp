#pragma once
// HTTP/1.1 server with keep-alive over a Router. Connections are served by the
// runtime's async workers; layers and handlers run where their route says
// (the blocking pool by default).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/program_runtime.hpp"
#include "common/result.hpp"
#include "http/router.hpp"

namespace tavik::http {

// 16 MiB: the largest request body taken, API and web UI alike.
inline constexpr uint64_t kBodyLimit = 16ull * 1024 * 1024;

// What anonymous clients can make the server hold, sized for a 64 MB controller
// whose program otherwise lives in well under 16 MB: at most kMaxConnections
// heads of at most header_limit + 8 KiB of read buffer each (256 x 24 KiB = 6 MiB),
// and request bodies only once a request has passed routing and authentication,
// at most kBodyMemoryLimit of them across all connections (one full-size restore
// image plus 8 MiB of others). A refused request never has its body read.
inline constexpr size_t kMaxConnections = 256;
inline constexpr uint64_t kBodyMemoryLimit = 24ull * 1024 * 1024;
// A body that no layer has let through (the public routes: a login, a password
// change, a few hundred bytes each) takes at most kAnonymousBodyLimit, outside
// kBodyMemoryLimit: the bodies of authenticated writes never wait for them, and
// all of them together stay within kMaxConnections x 8 KiB = 2 MiB. A longer
// one is answered 503 (Response::busy) without being read.
inline constexpr uint64_t kAnonymousBodyLimit = 8 * 1024;
// Seats are shared by the seat policy of every server (common/seats.hpp): an
// address holds at most kMaxConnectionsPerAddress (a quarter of the cap, far
// above a browser's six), and a newcomer past either bound takes the seat of a
// connection that waits on its peer (idle, with its request head or body
// unfinished, or with an answer the peer has not taken yet) from the address
// that holds the most, never from one that holds as few as its own. A
// connection whose request has been read and is being served keeps its seat. Only when no seat may be taken is the newcomer answered
// 503. A request begun must have its head within kHeadTimeout.
inline constexpr size_t kMaxConnectionsPerAddress = kMaxConnections / 4;
inline constexpr std::chrono::milliseconds kHeadTimeout{10000};
// An idle keep-alive connection is closed after this long even when nobody
// needs its seat, as HTTP clients expect of a server; they open another.
inline constexpr std::chrono::milliseconds kIoTimeout{120000};
// Answers the clients have not taken yet, across all connections (see
// answer_room.hpp): an answer that does not fit takes the room of answers
// under way for kAnswerPatience at least that wait on their peers, from the
// address whose answers hold the most, more than its own address holds (their
// connections are closed); when not even that makes room it is answered 503
// (Response::busy) in its place. One answer always fits, so the whole model
// can be read whatever its size, and a text that several answers send (an
// unchanged model read by several clients) counts once, however many take it.
// Answers of at most kSmallAnswer are not counted: the socket usually takes
// them at once, and kMaxConnections of them (4 MiB) stay within the
// controller's means.
inline constexpr uint64_t kAnswerMemoryLimit = 8ull * 1024 * 1024;
inline constexpr uint64_t kSmallAnswer = 16 * 1024;
inline constexpr std::chrono::milliseconds kAnswerPatience{1000};
// A client that takes no byte of its answer for this long is cut, its answer
// dropped. TAVIK_HTTP_SEND_STALL_MS replaces it (tests): see send_stall_timeout().
inline constexpr std::chrono::milliseconds kSendStallTimeout{20000};
// A request body must go on arriving: no byte for kBodyStallTimeout, or less
// than kMinBodyRate on average after the first kRequestTimeout, and it is cut.
// A cellular link (8 KiB/s) uploads a firmware image of any size.
inline constexpr std::chrono::milliseconds kBodyStallTimeout{20000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
inline constexpr uint32_t kMinBodyRate = 4 * 1024;

struct ServerOptions {
    // A declared length above it is answered 413 "length limit exceeded" before
    // any handler runs; a chunked body growing past it is stopped the same way.
    uint64_t body_limit = kBodyLimit;
    uint32_t header_limit = 16 * 1024;
    // Longest wait for the next request on an idle connection, and for the peer
    // to take our answer. It never cuts a handler short.
    std::chrono::milliseconds io_timeout = kIoTimeout;
    // A request must arrive whole in time: its head within head_timeout of its
    // first byte, its body within request_timeout of the head plus one second per
    // min_body_rate bytes received, and never body_stall_timeout without a byte.
    // A client trickling bytes cannot hold a connection for longer.
    std::chrono::milliseconds head_timeout = kHeadTimeout;
    std::chrono::milliseconds request_timeout = kRequestTimeout;
    uint32_t min_body_rate = kMinBodyRate;
    std::chrono::milliseconds body_stall_timeout = kBodyStallTimeout;
    // Connections served at once, in all and from one address. Past either a
    // waiting connection makes room as the seat policy says; with none that
    // may, the new one is answered 503 and closed.
    size_t max_connections = kMaxConnections;
    size_t max_connections_per_address = kMaxConnectionsPerAddress;
    // Answers not yet taken by their clients, held at once across connections,
    // and how long an answer is under way before its room may go to another.
    uint64_t answer_memory_limit = kAnswerMemoryLimit;
    std::chrono::milliseconds answer_patience = kAnswerPatience;
    // Longest time an answer's client may take nothing.
    std::chrono::milliseconds send_stall_timeout = kSendStallTimeout;
    // Request bodies held at once across connections; a body that does not fit
    // is answered 503 without being read.
    uint64_t body_memory_limit = kBodyMemoryLimit;
    // The most one body no layer let through may hold (kept apart from
    // body_memory_limit).
    uint64_t anonymous_body_limit = kAnonymousBodyLimit;
};

// kSendStallTimeout, or TAVIK_HTTP_SEND_STALL_MS when set (tests).
std::chrono::milliseconds send_stall_timeout();

class Server {
public:
    // Binds "ip:port" ("0.0.0.0:5080", "127.0.0.1:0", "[::1]:0") and starts
    // accepting on the runtime. Failure text: "error binding to {}: {}" with the
    // address as given and the operating system's error text.
    static Result<std::unique_ptr<Server>> start(ProgramRuntime& runtime, std::string_view address, Router router,
                                                 ServerOptions options = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops accepting; connections already open finish with the runtime.
    ~Server();

    uint16_t port() const;

    // How far accepting has come, for a check that the server still serves:
    // the connections accepted so far (served or turned away alike) and
    // whether connections wait in the listen queue now. Any thread; it takes
    // no seat and wakes no worker.
    struct Progress {
        uint64_t accepted = 0;
        bool connections_waiting = false;
    };
    Progress progress() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tavik::http
