#include "http/server.hpp"

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "common/accept_shortage.hpp"
#include "common/async_channel.hpp"
#include "common/console.hpp"
#include "common/kept_loop.hpp"
#include "common/os_error.hpp"
#include "common/panic.hpp"
#include "common/seats.hpp"
#include "common/tcp_listen.hpp"
#include "common/text.hpp"
#include "http/answer_writer.hpp"
#include "http/asio_names.hpp"
#include "http/body_reader.hpp"
#include "http/connection_deadline.hpp"
#include "http/reservation.hpp"
#include "http/seat_use.hpp"

namespace tavik::http {

namespace {

// Runs fn on the blocking pool and resumes the calling coroutine on its own
// executor with the result, or with the exception fn threw.
template <class T, class F>
asio::awaitable<T> on_pool(BlockingPool& pool, F fn) {
    struct Outcome {
        std::exception_ptr failure;
        std::optional<T> result;
    };
    AsyncReply<Outcome> reply;
    pool.submit([sender = std::make_shared<typename AsyncReply<Outcome>::Sender>(reply.sender()),
                 fn = std::move(fn)]() mutable {
        Outcome outcome;
        try {
            outcome.result.emplace(fn());
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        sender->send(std::move(outcome));
    });
    std::optional<Outcome> outcome = co_await reply.receive();
    // The pool runs every job it took before it goes, so this is only a job
    // lost with the pool itself.
    if (!outcome) throw std::runtime_error("the blocking pool ended before the job ran");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return std::move(*outcome->result);
}

std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, static_cast<uint16_t>(port));
}

// Origin-form path and query from a request target; an absolute-form target
// ("http://host/x?y") is reduced to its path the way a proxy-aware server would.
void split_target(std::string_view target, std::string& path, std::string& query) {
    if (!target.empty() && target.front() != '/') {
        size_t scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            size_t slash = target.find_first_of("/?", scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            if (!target.empty() && target.front() == '?') {
                path = "/";
                query = std::string(target.substr(1));
                return;
            }
        }
    }
    size_t q = target.find('?');
    path = std::string(target.substr(0, q));
    query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// Whether a request's transfer codings, if it has any, end in chunked: with
// another last coding only the connection's close would end the body, which a
// request cannot use, and the body would be read as the next request.
template <class Fields>
bool transfer_codings_end_chunked(const Fields& head, bool parser_chunked) {
    std::optional<std::string_view> last;
    for (const auto& field : head) {
        if (field.name() != bhttp::field::transfer_encoding) continue;
        std::string_view codings = field.value();
        const size_t comma = codings.rfind(',');
        if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
        while (!codings.empty() && (codings.front() == ' ' || codings.front() == '\t')) codings.remove_prefix(1);
        while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t')) codings.remove_suffix(1);
        last = codings;
    }
    return !last || (parser_chunked && beast::iequals(*last, "chunked"));
}

// What the connections of one server share: the routes and the bounds on what
// clients can make it hold.
struct Shared {
    Shared(std::shared_ptr<const Router> r, asio::io_context& i, BlockingPool& p, ServerOptions o)
        : router(std::move(r)),
          io(i),
          pool(p),
          options(o),
          table({.seats = options.max_connections, .per_address = options.max_connections_per_address}) {}
    std::shared_ptr<const Router> router;
    asio::io_context& io;
    BlockingPool& pool;
    ServerOptions options;
    net::SeatTable table;
    std::atomic<uint64_t> body_bytes{0};
    std::atomic<uint64_t> anonymous_body_bytes{0};
    AnswerRoom answers{options.answer_memory_limit, options.answer_patience};
    std::atomic<size_t> turned_away{0};

    // The room of `cut` slow answers taken for a newcomer's answer, and the
    // bodies cut for time: each through a limiter of its own, beside the seat
    // door's. Any thread.
    void log_answers_cut(const PeerAddress& peer, size_t cut) {
        answers_log.write(
            [&] {
                console_err(fmt::format("[http] Server cut {} slow answers to make room for remote={} answer_memory={}\n",
                                        cut, peer.to_string(), options.answer_memory_limit));
            },
            [](uint64_t count) { console_err(fmt::format("[http] Slow answers cut not logged: count={}\n", count)); });
    }
    void log_body_late(const PeerAddress& peer) {
        late_bodies_log.write(
            [&] { console_err(fmt::format("[http] Request body not received in time remote={}\n", peer.to_string())); },
            [](uint64_t count) {
                console_err(fmt::format("[http] Request bodies not received in time not logged: count={}\n", count));
            });
    }
    LimitedLog answers_log{net::refusal_log_limiter()};
    LimitedLog late_bodies_log{net::refusal_log_limiter()};
};

// A refused request whose body is at most this long has it skipped, so its
// connection stays open; a longer one closes after the answer.
constexpr uint64_t kSkipLimit = 64 * 1024;
// The room kept beyond the head limit in a connection's buffer.
constexpr size_t kBufferSlack = 8192;

// The answer to a request whose work failed to allocate.
Response out_of_memory() { return Response::json_text(503, R"({"error":"out of memory"})"); }

PeerAddress peer_of(const tcp::socket& socket) {
    net::RemotePeer remote = net::remote_peer(socket);
    return PeerAddress{std::move(remote.ip), remote.port};
}

class Session final : public std::enable_shared_from_this<Session>, public net::Evictable {
public:
    // `seat`: the connection's, in shared->table.
    Session(tcp::socket socket, std::shared_ptr<Shared> shared, PeerAddress peer, net::SeatTable::Seat seat)
        : socket_(std::move(socket)),
          deadline_(socket_),
          buffer_(shared->options.header_limit + kBufferSlack),
          shared_(std::move(shared)),
          options_(shared_->options),
          peer_(std::move(peer)),
          seat_(std::move(seat)),
          seat_use_(shared_->table, seat_),
          body_(socket_, buffer_, deadline_, options_, shared_->io, seat_use_),
          answer_(socket_, deadline_, options_, shared_->answers, peer_.ip, seat_use_,
                  [shared = shared_.get(), peer = &peer_](size_t cut) {
                      shared->log_answers_cut(*peer, cut);
                  }) {
        error_code ec;
        // Answers are written at once where the socket takes them, and awaited
        // (under a deadline) only for what it does not.
        socket_.non_blocking(true, ec);
    }
    // Closes the connection to make room for another; what waits on it ends.
    void evict() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->socket_.close(ignored);
        });
    }

    // Contract: owns the connection; runs on its strand; blocking route work goes
    // to the pool and the coroutine waits for it without holding a worker.
    asio::awaitable<void> run() {
        deadline_.set_owner(weak_from_this());
        seat_use_.set_holder(weak_from_this());
        try {
            for (;;) {
                bool keep_open = co_await serve_one();
                if (!keep_open) break;
                shared_->table.served(seat_);
            }
        } catch (const std::bad_alloc&) {
            // Short of memory between requests or for an answer: this
            // connection closes, the server and every other one go on.
        }
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // The watch's pending wait holds this session: let it go now.
        deadline_.cancel();
    }

private:
    using StreamedBody = BodyReader::StreamedBody;

    // One request and its answer; false when the connection should end.
    asio::awaitable<bool> serve_one() {
        RequestParser parser;
        parser.body_limit(options_.body_limit);
        parser.header_limit(options_.header_limit);
        if (buffer_.size() == 0) {
            if (!co_await await_request()) co_return false;
        }
        if (error_code ec = co_await read_head(parser))
            co_return co_await refuse_after_read_error(ec, parser.is_header_done());
        if (!transfer_codings_end_chunked(parser.get(), parser.chunked())) {
            co_await answer_.write_and_linger(Response::empty(400), false, 11);
            co_return false;
        }

        auto& head = parser.get();
        const unsigned version = head.version();
        const bool keep_alive = head.keep_alive();
        Request request = request_from_head(head);
        const bool head_only = request.method == Method::Head;
        // The body of this request counts against its bound until its answer
        // is out.
        std::optional<Reservation> reservation;

        std::optional<Response> response;
        std::optional<StreamedBody> streamed;
        bool starved = false;
        try {
            // Routing and the layers (authentication) see the head alone: a request
            // they refuse never has its body read.
            Router::Resolution resolution = shared_->router->resolve(request);
            std::optional<Response> refused;
            if (resolution.kind == Router::Resolution::Kind::Respond) {
                refused = std::move(resolution.response);
            } else if (resolution.kind == Router::Resolution::Kind::Endpoint) {
                refused = co_await admit(resolution, request);
            }
            if (refused) co_return co_await answer_unread(*refused, parser, head_only, version, keep_alive);

            BodyRead body = co_await take_body(resolution, parser, request, reservation, streamed);
            if (body.kind == BodyRead::Kind::Failed) co_return co_await answer_late_body(version);
            if (body.kind == BodyRead::Kind::Refused)
                co_return co_await answer_unread(body.refusal, parser, head_only, version, keep_alive);
            deadline_.expire_never();
            if (resolution.answers_later()) {
                std::optional<Response> later = co_await respond_later(resolution, request);
                // A reply dropped unanswered ends its connection, unanswered.
                if (!later) co_return false;
                response = std::move(*later);
            } else {
                response = co_await respond(resolution, request);
            }
        } catch (const std::bad_alloc&) {
            starved = true;
        } catch (...) {
            // A handler that fails ends its own connection, unanswered; the
            // server and every other connection go on.
            report_current_exception(std::source_location::current());
            co_return false;
        }
        if (starved) {
            // A failed allocation costs this request alone: it is told why,
            // and its connection closes (its body may be unread).
            streamed.reset();
            request.body_source = nullptr;
            co_await answer_.write_and_linger(out_of_memory(), head_only, version);
            co_return false;
        }
        if (streamed) {
            request.body_source = nullptr;
            co_return co_await answer_streamed(*streamed, *response, parser, head_only, version, keep_alive);
        }
        co_return co_await answer_.write_response(*response, head_only, version, keep_alive);
    }

    // An idle connection waits for its next request as long as io_timeout,
    // unless a new connection needs its seat; from the request's first byte
    // on, head_timeout bounds the head. False when the connection should end.
    asio::awaitable<bool> await_request() {
        error_code ec;
        shared_->table.idle(seat_, weak_from_this());
        deadline_.expire_after(options_.io_timeout);
        size_t n = co_await socket_.async_read_some(buffer_.prepare(kReadSize),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        const bool seated = shared_->table.working(seat_);
        if (ec || !seated) co_return false;
        buffer_.commit(n);
        co_return true;
    }

    // A head that arrived whole (the usual case) is parsed here and needs no
    // deadline; only the rest of a partial head is awaited.
    asio::awaitable<error_code> read_head(RequestParser& parser) {
        error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec == bhttp::error::need_more) {
            ec = {};
            // A head begun and unfinished holds its seat only until someone
            // needs it, the oldest such first.
            shared_->table.head(seat_, weak_from_this());
            deadline_.expire_after(options_.head_timeout);
            co_await bhttp::async_read_header(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
            ec = deadline_.after_io(ec);
            if (!shared_->table.working(seat_)) ec = asio::error::operation_aborted;
        }
        deadline_.expire_never();
        co_return ec;
    }

    Request request_from_head(const RequestParser::value_type& head) const {
        Request request;
        request.method_text = std::string(head.method_string());
        request.method = method_from_name(request.method_text);
        request.target = std::string(head.target());
        split_target(request.target, request.path, request.query);
        for (const auto& field : head) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        request.peer = peer_;
        return request;
    }

    // The answer of a streaming route, after its handler: how the body ended
    // decides whether the connection can carry another request.
    asio::awaitable<bool> answer_streamed(const StreamedBody& streamed, Response& response, RequestParser& parser,
                                          bool head_only, unsigned version, bool keep_alive) {
        switch (streamed.end()) {
            case StreamedBody::End::Lost:
                co_return false;
            case StreamedBody::End::Late:
            case StreamedBody::End::Limit:
            case StreamedBody::End::Malformed:
                co_await answer_.write_and_linger(std::move(response), head_only, version);
                co_return false;
            case StreamedBody::End::Open:
            case StreamedBody::End::Complete:
                // The handler may have answered before the body's end (a
                // refusal, or the parts it does not need).
                co_return co_await answer_unread(response, parser, head_only, version, keep_alive,
                                                 streamed.continue_sent());
        }
        co_return false;
    }

    // Runs fn where the route says: inline, on the pool, or tried inline first
    // and on the pool when it answers Response::deferred().
    template <class T, class F>
    asio::awaitable<T> on_route_thread(const Router::Resolution& resolution, Request& request, F fn) {
        if (!resolution.blocking) co_return fn();
        if (resolution.try_inline) {
            request.on_worker = true;
            T tried = fn();
            request.on_worker = false;
            if (!is_deferred(tried)) co_return tried;
        }
        co_return co_await on_pool<T>(shared_->pool, fn);
    }
    static bool is_deferred(const std::optional<Response>& r) { return r && r->is_deferred(); }
    static bool is_deferred(const Response& r) { return r.is_deferred(); }

    asio::awaitable<std::optional<Response>> admit(const Router::Resolution& resolution, Request& request) {
        const Router& router = *shared_->router;
        co_return co_await on_route_thread<std::optional<Response>>(
            resolution, request, [&router, &resolution, &request] { return router.admit(resolution, request); });
    }

    asio::awaitable<Response> respond(const Router::Resolution& resolution, Request& request) {
        const Router& router = *shared_->router;
        co_return co_await on_route_thread<Response>(
            resolution, request, [&router, &resolution, &request] { return router.respond(resolution, request); });
    }

    // An AsyncHandler's answer. One given at once (a model read) is taken
    // here, without a round through the worker's queue; one that comes later,
    // from another thread, is taken back on this connection's strand while the
    // worker serves other connections. Nothing when the handler dropped its
    // reply unanswered.
    asio::awaitable<std::optional<Response>> respond_later(const Router::Resolution& resolution, Request& request) {
        AsyncReply<Response> reply;
        shared_->router->respond_async(
            resolution, request,
            [sender = std::make_shared<AsyncReply<Response>::Sender>(reply.sender())](Response answer) {
                sender->send(std::move(answer));
            });
        co_return co_await reply.receive();
    }

    // The body as the route takes it: handed to a streaming handler as it
    // arrives, read whole for an endpoint, or skipped for the UI.
    asio::awaitable<BodyRead> take_body(const Router::Resolution& resolution, RequestParser& parser,
                                        Request& request, std::optional<Reservation>& reservation,
                                        std::optional<StreamedBody>& streamed) {
        if (resolution.stream_body) {
            // Its handler reads the body as it arrives; nothing is held here.
            streamed.emplace(body_, parser);
            request.body_source = &*streamed;
        } else if (!parser.is_done()) {
            if (resolution.wants_body()) {
                // A body nobody has been let through for takes little, and
                // none of the memory that authenticated writes need.
                const bool anonymous = !resolution.guarded;
                if (anonymous) {
                    reservation.emplace(shared_->anonymous_body_bytes,
                                        options_.max_connections * options_.anonymous_body_limit);
                } else {
                    reservation.emplace(shared_->body_bytes, options_.body_memory_limit);
                }
                BodyRead read = co_await body_.read_body(parser, request, *reservation,
                                                         anonymous ? options_.anonymous_body_limit : options_.body_limit);
                if (read.kind == BodyRead::Kind::Refused) request.body = std::string();
                co_return read;
            }
            if (!co_await body_.skip_body(parser)) co_return BodyRead{BodyRead::Kind::Failed, {}};
        }
        co_return BodyRead{};
    }

    // Answers a request whose body was not read: skips a short body and keeps
    // the connection, otherwise answers, closes gently and never reads the body
    // into memory.
    asio::awaitable<bool> answer_unread(Response& response, RequestParser& parser, bool head_only, unsigned version,
                                        bool keep_alive, bool continue_sent = false) {
        if (!parser.is_done()) {
            // A client told to wait for "100 Continue" and never told sends nothing.
            const auto left = parser.content_length_remaining();
            const bool skip =
                keep_alive && left && *left <= kSkipLimit && (continue_sent || !BodyReader::expects_continue(parser));
            if (!skip || !co_await body_.skip_body(parser)) {
                co_await answer_.write_and_linger(std::move(response), head_only, version);
                co_return false;
            }
        }
        co_return co_await answer_.write_response(response, head_only, version, keep_alive);
    }

    // A body that failed to arrive: one cut for time is told so where its
    // connection still takes an answer, and logged; a connection lost is
    // just closed. False: the connection ends.
    asio::awaitable<bool> answer_late_body(unsigned version) {
        if (!deadline_.expired()) co_return false;
        shared_->log_body_late(peer_);
        co_await answer_.write_and_linger(Response::json_text(408, R"({"error":"request body not received in time"})"),
                                          false, version);
        co_return false;
    }

    asio::awaitable<bool> refuse_after_read_error(const error_code& ec, bool header_done) {
        if (ec == bhttp::error::body_limit) {
            co_await answer_.write_and_linger(Response::text(413, "length limit exceeded"), false, 11);
        } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
            co_await answer_.write_and_linger(Response::empty(431), false, 11);
        } else if (!is_close_error(ec) && is_parse_error(ec) && (header_done || buffer_.size() > 0)) {
            co_await answer_.write_and_linger(Response::empty(400), false, 11);
        }
        co_return false;
    }



    tcp::socket socket_;
    ConnectionDeadline deadline_;
    beast::flat_buffer buffer_;
    std::shared_ptr<Shared> shared_;
    const ServerOptions& options_;
    PeerAddress peer_;
    net::SeatTable::Seat seat_;  // in shared_->table, which outlives it
    SeatUse seat_use_;
    BodyReader body_;
    AnswerWriter answer_;
};

// A connection past max_connections: told 503 and closed, without reading its
// request beyond what a gentle close needs.
asio::awaitable<void> turn_away(tcp::socket socket, std::shared_ptr<Shared> shared) {
    // The busy answer of every bound (Response::busy), whole, in one write.
    static const std::string kBusy = [] {
        const Response busy = Response::busy();
        std::string text = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n";
        for (const auto& field : busy.headers) text += fmt::format("{}: {}\r\n", field.name, field.value);
        return text + fmt::format("Content-Length: {}\r\n\r\n{}", busy.body.size(), busy.body);
    }();
    beast::tcp_stream stream(std::move(socket));
    error_code ec;
    stream.expires_after(std::chrono::seconds(2));
    co_await asio::async_write(stream, asio::buffer(kBusy.data(), kBusy.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    for (size_t drained = 0; !ec && drained < 65536;) {
        drained += co_await stream.async_read_some(asio::buffer(discard_area(), kDiscardArea),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    shared->turned_away.fetch_sub(1, std::memory_order_relaxed);
}

// Inside a catch block: reports the exception unless it is a failed
// allocation, which is expected and would only fail again to be reported.
void report_unless_out_of_memory() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
    } catch (...) {
        try {
            report_current_exception(std::source_location::current());
        } catch (...) {
        }
    }
}

void report_failure(std::exception_ptr failure) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            report_current_exception(std::source_location::current());
        }
    }
}

}  // namespace

std::chrono::milliseconds send_stall_timeout() {
    if (const char* v = std::getenv("TAVIK_HTTP_SEND_STALL_MS")) {
        if (auto ms = parse_unsigned(v, 86'400'000); ms && *ms > 0) return std::chrono::milliseconds(*ms);
    }
    return kSendStallTimeout;
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(ProgramRuntime& rt, std::shared_ptr<Shared> s)
        : runtime(rt), strand(asio::make_strand(rt.io())), acceptor(strand), shared(std::move(s)) {}

    // Contract: owns the listening socket; a failure to accept one connection
    // (descriptors exhausted, a peer gone before accept) never ends serving.
    // Sockets are close-on-exec from the start: a child program started
    // meanwhile never inherits a connection.
    asio::awaitable<void> accept_loop(LoopTicket ticket) {
        LoopLife life(std::move(ticket));
        auto self = shared_from_this();
        net::AcceptLoop accepts(acceptor, {.first_pause = kFirstAcceptPause, .keep_serving = true});
        const auto on_failure = [](const error_code& ec) {
            console_err(fmt::format("[http] accepting connections failed: {}; accepting again shortly\n",
                                    os_error_text(ec.value())));
        };
        // Short of memory for one connection's state, that connection is
        // closed unserved and accepting goes on after a pause.
        co_await net::accept_through_shortages(
            kFirstAcceptPause,
            [&]() -> asio::awaitable<bool> {
                tcp::socket socket(asio::make_strand(runtime.io()));
                if (co_await accepts.next(socket, on_failure)) {
                    life.finish();
                    co_return false;
                }
                accepted.fetch_add(1, std::memory_order_relaxed);
                take(std::move(socket));
                co_return true;
            },
            [] { report_unless_out_of_memory(); });
    }

    // Only the listener's closing ends accepting. A loop ended otherwise (by
    // an allocation in the machinery that resumes it, where no catch of its
    // own reaches) starts again; one that cannot start within a second would
    // leave the program alive and deaf, so the program ends instead.
    void spawn_accept_loop() {
        keep_looping(
            strand, [self = shared_from_this()](LoopTicket ticket) { return self->accept_loop(std::move(ticket)); },
            [] { fatal_exit("[app] FATAL: the HTTP server cannot accept connections; restarting the app"); },
            {.starts = kAcceptRestarts, .pause = kFirstAcceptPause});
    }

    void take(tcp::socket socket) {
        error_code ec;
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        PeerAddress peer = peer_of(socket);
        // Given back wherever it is left, also when no session can be made.
        std::optional<net::SeatTable::Seat> seat = door.admit(peer.ip, peer.to_string());
        if (!seat) {
            // A handful of refusals at a time; past that a flood is just closed.
            if (shared->turned_away.fetch_add(1, std::memory_order_relaxed) >= kMaxTurnedAway) {
                shared->turned_away.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            asio::co_spawn(executor, turn_away(std::move(socket), shared), report_failure);
            return;
        }
        auto session = std::make_shared<Session>(std::move(socket), shared, std::move(peer), std::move(*seat));
        asio::co_spawn(
            executor, [session]() -> asio::awaitable<void> { co_await session->run(); }, report_failure);
    }

    static constexpr size_t kMaxTurnedAway = 16;
    static constexpr std::chrono::milliseconds kFirstAcceptPause{50};
    static constexpr int kAcceptRestarts = 20;

    ProgramRuntime& runtime;
    asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
    tcp::acceptor acceptor;
    std::shared_ptr<Shared> shared;
    // On the acceptor's strand.
    net::SeatDoor door{shared->table, "Server rejected connection: max connections reached",
                       [](std::string message, std::string detail) {
                           console_err(fmt::format("[http] {} {}\n", message, detail));
                       }};
    uint16_t port = 0;
    int listener = -1;  // the acceptor's descriptor, for progress()
    std::atomic<uint64_t> accepted{0};
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    // Closed on the io_context so it never races the accept loop's own use.
    auto impl = impl_;
    asio::post(impl->strand, [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
}

uint16_t Server::port() const { return impl_->port; }

Server::Progress Server::progress() const {
    pollfd waiting{impl_->listener, POLLIN, 0};
    return {impl_->accepted.load(std::memory_order_relaxed), ::poll(&waiting, 1, 0) == 1};
}

Result<std::unique_ptr<Server>> Server::start(ProgramRuntime& runtime, std::string_view address, Router router,
                                              ServerOptions options) {
    auto fail = [&](const std::string& why) { return err(fmt::format("error binding to {}: {}", address, why)); };
    std::optional<tcp::endpoint> endpoint = parse_endpoint(address);
    if (!endpoint) return fail("invalid socket address syntax");

    auto shared = std::make_shared<Shared>(std::make_shared<const Router>(std::move(router)), runtime.io(),
                                           runtime.blocking(), options);
    auto impl = std::make_shared<Impl>(runtime, std::move(shared));
    error_code ec = net::listen_tcp(impl->acceptor, *endpoint);
    if (ec) return fail(os_error_text(ec.value()));
    impl->port = impl->acceptor.local_endpoint(ec).port();
    impl->listener = impl->acceptor.native_handle();

    impl->spawn_accept_loop();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace tavik::http
