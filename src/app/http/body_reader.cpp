#include "http/body_reader.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "foundation/channel.hpp"
#include "http/asio_names.hpp"

namespace tavik::http {

namespace {

// A body grows its string this much at a time.
constexpr size_t kBodyStep = 64 * 1024;

BodyRead refused_body(Response r) { return BodyRead{BodyRead::Kind::Refused, std::move(r)}; }

std::optional<uint64_t> declared_length(const RequestParser& parser) {
    auto length = parser.content_length();
    if (!length) return std::nullopt;
    return *length;
}

}  // namespace

bool is_close_error(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
           ec == bhttp::error::partial_message;
}

bool is_parse_error(const error_code& ec) { return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category(); }

asio::awaitable<BodyReader::Piece> BodyReader::read_piece(RequestParser& parser,
                                                          std::shared_ptr<std::vector<char>> piece,
                                                          std::chrono::steady_clock::time_point start,
                                                          uint64_t received, bool send_continue) {
    using End = StreamedBody::End;
    error_code ec;
    if (send_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline_.expire_after(options_.io_timeout);
        co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Piece{0, End::Lost};
    }
    // The handler's own time between pieces is not the peer's stall: read_some
    // moves the clock on by it.
    auto progress = read_ended_;
    const auto first_start = start;
    size_t filled = 0;
    while (!parser.is_done()) {
        auto& room = parser.get().body();
        room.data = piece->data() + filled;
        room.size = piece->size() - filled;
        const bool seated = co_await read_some(parser, ec, start, progress, received + filled);
        ec = deadline_.after_io(ec);
        const size_t before = filled;
        filled = piece->size() - room.size;
        room.data = nullptr;
        room.size = 0;
        if (!seated) co_return Piece{0, End::Lost};
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == bhttp::error::body_limit) co_return Piece{0, End::Limit};
        if (ec == beast::error::timeout) co_return Piece{0, End::Late};
        if (ec) co_return Piece{0, !is_close_error(ec) && is_parse_error(ec) ? End::Malformed : End::Lost};
        if (filled > before) progress = std::chrono::steady_clock::now();
        // The piece fills up with what has arrived already (one handler
        // wake-up per piece, not per socket read), never waiting for more.
        if (filled == 0) continue;
        error_code ignored;
        if (filled == piece->size() || parser.is_done() ||
            (buffer_.size() == 0 && socket_.available(ignored) == 0)) {
            co_return Piece{filled, End::Open, start - first_start};
        }
    }
    co_return Piece{0, End::Complete, start - first_start};
}

bool BodyReader::expects_continue(const RequestParser& parser) {
    const auto& head = parser.get();
    auto expect = head.find(bhttp::field::expect);
    return expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

std::chrono::steady_clock::time_point BodyReader::arm_body_deadline(std::chrono::steady_clock::time_point start,
                                                                   uint64_t received,
                                                                   std::chrono::steady_clock::time_point progress) {
    const auto allowance = std::chrono::milliseconds(received * 1000 / std::max<uint32_t>(options_.min_body_rate, 1));
    const auto at = std::min(start + options_.request_timeout + allowance, progress + options_.body_stall_timeout);
    // The handler of a body too slow still answers it.
    deadline_.expire_at_keeping_socket(at);
    return at;
}

asio::awaitable<bool> BodyReader::read_some(RequestParser& parser, error_code& ec,
                                            std::chrono::steady_clock::time_point& start,
                                            std::chrono::steady_clock::time_point& progress, uint64_t received) {
    // The client's clock runs only while the server waits for its bytes. The
    // time since the last read (a handler's work between pieces, a core busy
    // elsewhere) and the time the client's bytes lay unread past a deadline
    // were the server's own, and move the clock on.
    const auto excuse = [&](std::chrono::steady_clock::duration late) {
        start += late;
        progress += late;
    };
    excuse(std::chrono::steady_clock::now() - read_ended_);
    for (;;) {
        const auto deadline = arm_body_deadline(start, received, progress);
        const auto began = std::chrono::steady_clock::now();
        seat_.awaiting_request();
        co_await bhttp::async_read_some(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
        const auto now = std::chrono::steady_clock::now();
        read_ended_ = now;
        if (!seat_.working()) co_return false;
        error_code ignored;
        if (deadline_.after_io(ec) == beast::error::timeout && socket_.available(ignored) > 0) {
            // Cut while the bytes lay unread: the read goes on.
            excuse(now - began);
            deadline_.take_back();
            ec = {};
            continue;
        }
        if (!ec && now > deadline) {
            // The bytes were taken only after the deadline.
            excuse(now - deadline);
            deadline_.take_back();
        }
        co_return true;
    }
}

asio::awaitable<BodyRead> BodyReader::read_body(RequestParser& parser, Request& request,
                                                Reservation& reservation, uint64_t most) {
    const std::optional<uint64_t> length = declared_length(parser);
    if (length && *length > most) co_return refused_body(Response::text(413, "length limit exceeded"));
    if (!reservation.grow_to(length ? *length : std::min<uint64_t>(kBodyStep, most)))
        co_return refused_body(Response::busy());
    error_code ec;
    if (expects_continue(parser)) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        deadline_.expire_after(options_.io_timeout);
        co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return BodyRead{BodyRead::Kind::Failed, {}};
    }
    auto start = std::chrono::steady_clock::now();
    auto progress = start;
    read_ended_ = start;
    std::string& body = request.body;
    uint64_t got = 0;
    // The string grows with what arrives, so a client that announces a large
    // body and holds it back costs the memory of what it sent.
    if (length) body.reserve(static_cast<size_t>(*length));
    while (!parser.is_done()) {
        const uint64_t cap = length ? *length : std::min(options_.body_limit, most);
        if (body.size() - got < kReadSize && body.size() < cap) {
            const uint64_t want = std::min<uint64_t>(got + kBodyStep, cap);
            if (!length && !reservation.grow_to(want)) co_return refused_body(Response::busy());
            body.resize(static_cast<size_t>(want));
        }
        auto& room = parser.get().body();
        const bool full = got == body.size();
        if (!full) {
            room.data = body.data() + got;
            room.size = body.size() - got;
        } else {
            // Full at the limit: the parser refuses the next body byte
            // itself, so the string never grows past the limit (growing it
            // by one byte there would double its memory).
            room.data = discard_area();
            room.size = kDiscardArea;
        }
        const uint64_t before = got;
        if (!co_await read_some(parser, ec, start, progress, got)) co_return BodyRead{BodyRead::Kind::Failed, {}};
        // Past what this body may hold.
        if (full && room.size != kDiscardArea) co_return refused_body(Response::text(413, "length limit exceeded"));
        if (!full) got = body.size() - room.size;
        if (got > before) progress = std::chrono::steady_clock::now();
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec == bhttp::error::body_limit) co_return refused_body(Response::text(413, "length limit exceeded"));
        if (ec) co_return BodyRead{BodyRead::Kind::Failed, {}};
    }
    body.resize(static_cast<size_t>(got));
    co_return BodyRead{};
}

asio::awaitable<bool> BodyReader::skip_body(RequestParser& parser) {
    error_code ec;
    auto start = std::chrono::steady_clock::now();
    auto progress = start;
    read_ended_ = start;
    uint64_t skipped = 0;
    while (!parser.is_done()) {
        auto& room = parser.get().body();
        room.data = discard_area();
        room.size = kDiscardArea;
        if (!co_await read_some(parser, ec, start, progress, skipped)) co_return false;
        if (room.size < kDiscardArea) progress = std::chrono::steady_clock::now();
        skipped += kDiscardArea - room.size;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
    }
    co_return true;
}

Result<std::string_view> BodyReader::StreamedBody::next() {
    switch (end_) {
        case End::Open:
            break;
        case End::Complete:
            return std::string_view();
        case End::Limit:
            return err("length limit exceeded");
        case End::Malformed:
            return err("malformed body");
        case End::Lost:
            return err("connection lost");
        case End::Late:
            return err("body not received in time");
    }
    if (!piece_) piece_ = std::make_shared<std::vector<char>>(kPiece);
    const bool send_continue = !continue_sent_ && expects_continue(parser_);
    continue_sent_ = continue_sent_ || send_continue;
    auto [sender, answer] = OneShot<Piece>::make();
    asio::co_spawn(reader_.socket_.get_executor(),
                   reader_.read_piece(parser_, piece_, start_, received_, send_continue),
                   [done = std::move(sender)](std::exception_ptr failure, Piece piece) mutable {
                       if (failure) piece = Piece{0, End::Lost};
                       done.send(piece);
                   });
    // A runtime that stops never finishes the read: the handler must not wait
    // for it forever.
    while (!answer.wait_for(std::chrono::milliseconds(200))) {
        if (reader_.io_.stopped()) {
            end_ = End::Lost;
            return next();
        }
    }
    // Nothing when the read was dropped with the runtime.
    const Piece piece = answer.receive().value_or(Piece{0, End::Lost});
    end_ = piece.end;
    start_ += piece.excused;
    if (end_ != End::Open) return next();
    received_ += piece.size;
    return std::string_view(piece_->data(), piece.size);
}

}  // namespace tavik::http
