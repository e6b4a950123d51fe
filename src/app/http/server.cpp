#include "http/server.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <source_location>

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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/panic.hpp"

namespace tavik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kFileChunk = 64 * 1024;

// Runs fn on the blocking pool and resumes the calling coroutine on its own
// executor with the result, or with the exception fn threw.
template <class T, class F>
asio::awaitable<T> on_pool(BlockingPool& pool, F fn) {
    auto initiate = [&pool](auto handler, F f) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        pool.submit([shared, f = std::move(f)]() mutable {
            std::exception_ptr failure;
            std::optional<T> result;
            try {
                result.emplace(f());
            } catch (...) {
                failure = std::current_exception();
            }
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, failure, r = std::move(result)]() mutable {
                (*shared)(failure, r ? std::move(*r) : T{});
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        initiate, asio::use_awaitable, std::move(fn));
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

bool is_close_error(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
           ec == bhttp::error::partial_message;
}

bool is_parse_error(const error_code& ec) { return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category(); }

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

bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

template <class Body>
void copy_head(const Response& from, bhttp::response<Body>& to, unsigned version, bool keep_alive) {
    to.version(version);
    to.result(static_cast<unsigned>(from.status));
    for (const auto& field : from.headers) {
        // The framing headers are the server's to write.
        if (beast::iequals(field.name, "content-length") || beast::iequals(field.name, "transfer-encoding") ||
            beast::iequals(field.name, "connection")) {
            continue;
        }
        to.insert(field.name, field.value);
    }
    to.keep_alive(keep_alive);
}

class Session {
public:
    Session(tcp::socket socket, std::shared_ptr<const Router> router, BlockingPool& pool, ServerOptions options)
        : stream_(std::move(socket)), router_(std::move(router)), pool_(pool), options_(options) {
        error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            auto address = remote.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped()) {
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            }
            peer_.ip = address.to_string();
            peer_.port = remote.port();
        }
    }

    // Contract: owns the connection; runs on its strand; blocking route work goes
    // to the pool and the coroutine waits for it without holding a worker.
    asio::awaitable<void> run() {
        for (;;) {
            bool keep_open = co_await serve_one();
            if (!keep_open) break;
        }
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    // One request and its answer; false when the connection should end.
    asio::awaitable<bool> serve_one() {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(options_.body_limit);
        parser.header_limit(options_.header_limit);
        error_code ec;

        stream_.expires_after(options_.io_timeout);
        co_await bhttp::async_read_header(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return co_await refuse_after_read_error(ec, parser.is_header_done());

        const auto& head = parser.get();
        if (!parser.is_done()) {
            auto expect = head.find(bhttp::field::expect);
            if (expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream_.expires_after(options_.io_timeout);
                co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return false;
            }
        }
        // Read the body piece by piece so the timeout measures silence, not the
        // whole upload.
        while (!parser.is_done()) {
            stream_.expires_after(options_.io_timeout);
            co_await bhttp::async_read_some(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return co_await refuse_after_read_error(ec, true);
        }
        stream_.expires_never();

        bhttp::request<bhttp::string_body> message = parser.release();
        const unsigned version = message.version();
        const bool keep_alive = message.keep_alive();
        Request request;
        request.method_text = std::string(message.method_string());
        request.method = method_from_name(request.method_text);
        request.target = std::string(message.target());
        split_target(request.target, request.path, request.query);
        for (const auto& field : message) {
            request.headers.add(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.peer = peer_;

        std::optional<Response> response;
        try {
            Router::Resolution resolution = router_->resolve(request);
            if (resolution.kind == Router::Resolution::Kind::Respond) {
                response = std::move(resolution.response);
            } else if (resolution.blocking) {
                response = co_await on_pool<Response>(pool_, [&router = *router_, &resolution, &request] {
                    return router.run(resolution, request);
                });
            } else {
                response = router_->run(resolution, request);
            }
        } catch (...) {
            // A handler that fails ends its own connection, unanswered; the
            // server and every other connection go on.
            report_current_exception(std::source_location::current());
            co_return false;
        }
        co_return co_await write_response(*response, request.method == Method::Head, version, keep_alive);
    }

    asio::awaitable<bool> refuse_after_read_error(const error_code& ec, bool header_done) {
        if (ec == bhttp::error::body_limit) {
            co_await write_and_linger(Response::text(413, "length limit exceeded"));
        } else if (ec == bhttp::error::header_limit) {
            co_await write_and_linger(Response::empty(431));
        } else if (!is_close_error(ec) && is_parse_error(ec) && (header_done || buffer_.size() > 0)) {
            co_await write_and_linger(Response::empty(400));
        }
        co_return false;
    }

    // Answers a request whose body stays unread, then closes gently: a close
    // with unread bytes would reset the connection and the client might lose the
    // answer before reading it.
    asio::awaitable<void> write_and_linger(Response response) {
        co_await write_response(response, false, 11, false);
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
        std::array<char, 4096> sink{};
        size_t drained = 0;
        stream_.expires_after(std::chrono::seconds(2));
        while (drained < options_.body_limit + 65536) {
            size_t n = co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            drained += n;
        }
    }

    asio::awaitable<bool> write_response(Response& response, bool head_only, unsigned version, bool keep_alive) {
        if (response.file) co_return co_await write_file(response, head_only, version, keep_alive);
        error_code ec;
        bhttp::response<bhttp::string_body> out;
        copy_head(response, out, version, keep_alive);
        if (!no_body_status(response.status)) out.content_length(response.body.size());
        out.body() = std::move(response.body);
        stream_.expires_after(options_.io_timeout);
        bhttp::response_serializer<bhttp::string_body> serializer(out);
        if (head_only || no_body_status(response.status)) {
            co_await bhttp::async_write_header(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await bhttp::async_write(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
        }
        stream_.expires_never();
        co_return !ec && keep_alive;
    }

    asio::awaitable<bool> write_file(Response& response, bool head_only, unsigned version, bool keep_alive) {
        std::shared_ptr<FileRegion> file = std::move(response.file);
        uint64_t offset = file->offset();
        uint64_t remaining = file->length();
        std::vector<char> chunk;
        ssize_t got = 0;
        if (!head_only && remaining > 0) {
            // The first chunk is read before the head goes out, so a read
            // failure can still be answered 500.
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(remaining, kFileChunk)));
            got = co_await read_chunk(*file, offset, chunk);
            if (got <= 0) {
                Response failed = Response::empty(500);
                co_return co_await write_response(failed, false, version, keep_alive);
            }
        }

        error_code ec;
        bhttp::response<bhttp::buffer_body> out;
        copy_head(response, out, version, keep_alive);
        out.content_length(file->length());
        out.body().data = nullptr;
        out.body().more = !head_only && remaining > 0;
        bhttp::response_serializer<bhttp::buffer_body> serializer(out);
        stream_.expires_after(options_.io_timeout);
        co_await bhttp::async_write_header(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        if (head_only || remaining == 0) {
            stream_.expires_never();
            co_return keep_alive;
        }

        for (;;) {
            const auto n = static_cast<uint64_t>(got);
            offset += n;
            remaining -= n;
            out.body().data = chunk.data();
            out.body().size = static_cast<size_t>(n);
            out.body().more = remaining > 0;
            stream_.expires_after(options_.io_timeout);
            co_await bhttp::async_write(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) co_return false;
            if (remaining == 0) break;
            got = co_await read_chunk(*file, offset,
                                      chunk);  // chunk keeps its size: remaining >= one chunk or the tail
            if (got <= 0) co_return false;  // the head is out: only closing tells the client
            if (static_cast<uint64_t>(got) > remaining) got = static_cast<ssize_t>(remaining);
        }
        if (!serializer.is_done()) {
            out.body().data = nullptr;
            out.body().size = 0;
            out.body().more = false;
            co_await bhttp::async_write(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) co_return false;
        }
        stream_.expires_never();
        co_return keep_alive;
    }

    asio::awaitable<ssize_t> read_chunk(const FileRegion& file, uint64_t offset, std::vector<char>& chunk) {
        const int fd = file.fd();
        char* data = chunk.data();
        const size_t size = chunk.size();
        co_return co_await on_pool<ssize_t>(pool_, [fd, offset, data, size] {
            for (;;) {
                ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR) continue;
                return n;
            }
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<const Router> router_;
    BlockingPool& pool_;
    ServerOptions options_;
    PeerAddress peer_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(Runtime& rt, std::shared_ptr<const Router> r, ServerOptions o)
        : runtime(rt), strand(asio::make_strand(rt.io())), acceptor(strand), router(std::move(r)), options(o) {}

    // Contract: owns the listening socket; a failure to accept one connection
    // (descriptors exhausted, a peer gone before accept) never ends serving.
    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        asio::steady_timer pause(strand);
        for (;;) {
            error_code ec;
            tcp::socket socket(asio::make_strand(runtime.io()));
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) {
                // EMFILE and friends: back off instead of spinning on the error.
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto executor = socket.get_executor();
            auto session = std::make_shared<Session>(std::move(socket), router, runtime.blocking(), options);
            asio::co_spawn(
                executor, [session]() -> asio::awaitable<void> { co_await session->run(); },
                [](std::exception_ptr failure) {
                    if (failure) {
                        try {
                            std::rethrow_exception(failure);
                        } catch (...) {
                            report_current_exception(std::source_location::current());
                        }
                    }
                });
        }
    }

    Runtime& runtime;
    asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
    tcp::acceptor acceptor;
    std::shared_ptr<const Router> router;
    ServerOptions options;
    uint16_t port = 0;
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

Result<std::unique_ptr<Server>> Server::start(Runtime& runtime, std::string_view address, Router router,
                                              ServerOptions options) {
    auto fail = [&](const std::string& why) { return err(fmt::format("error binding to {}: {}", address, why)); };
    std::optional<tcp::endpoint> endpoint = parse_endpoint(address);
    if (!endpoint) return fail("invalid socket address syntax");

    auto impl = std::make_shared<Impl>(runtime, std::make_shared<const Router>(std::move(router)), options);
    error_code ec;
    impl->acceptor.open(endpoint->protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(*endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(os_error_text(ec.value()));
    impl->port = impl->acceptor.local_endpoint(ec).port();

    asio::co_spawn(impl->strand, impl->accept_loop(), [](std::exception_ptr failure) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (...) {
                report_current_exception(std::source_location::current());
            }
        }
    });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace tavik::http
