#include "http/answer_writer.hpp"

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/asio_names.hpp"
#include "http/body_reader.hpp"
#include "http/answer_room.hpp"

namespace tavik::http {

namespace {

constexpr size_t kFileChunk = 64 * 1024;

// glibc keeps the freed blocks a large answer was built in (each step of its
// growth, the pieces of its value) inside its heap. Given back after answers
// from the size glibc maps on their own (see main) on: a trim costs a walk of
// the heap, which only a large answer outweighs.
constexpr uint64_t kTrimAfterAnswer = 128 * 1024;
void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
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

}  // namespace

template <class Serializer>
asio::awaitable<error_code> AnswerWriter::send(Serializer& serializer, bool head_only, AnswerRoom::Claim* claim) {
    deadline_.expire_never();
    error_code ec;
    if (head_only) {
        bhttp::write_header(socket_, serializer, ec);
    } else {
        bhttp::write(socket_, serializer, ec);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    ec = {};
    const auto whole = ConnectionDeadline::Clock::now() + options_.io_timeout;
    auto stalled_at = [&] { return std::min(whole, ConnectionDeadline::Clock::now() + options_.send_stall_timeout); };
    // While the peer takes nothing, the seat and the room of the answer may
    // go to others.
    auto await_peer = [&]() {
        seat_.awaiting_reader();
        if (claim) room_.waiting(*claim, seat_.holder());
    };
    auto back_at_work = [&]() {
        const bool room_kept = !claim || room_.working(*claim);
        return seat_.working() && room_kept;
    };
    bool seated = true;
    if (head_only) {
        deadline_.expire_at(stalled_at());
        await_peer();
        co_await bhttp::async_write_header(socket_, serializer, asio::redirect_error(asio::use_awaitable, ec));
        seated = back_at_work();
    } else {
        while (seated && !ec && !serializer.is_done()) {
            deadline_.expire_at(stalled_at());
            await_peer();
            co_await bhttp::async_write_some(socket_, serializer, asio::redirect_error(asio::use_awaitable, ec));
            seated = back_at_work();
        }
    }
    deadline_.expire_never();
    if (!seated) co_return asio::error::operation_aborted;
    co_return deadline_.after_io(ec);
}

asio::awaitable<void> AnswerWriter::write_and_linger(Response response, bool head_only, unsigned version) {
    co_await write_response(response, head_only, version, false);
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    size_t drained = 0;
    deadline_.expire_after(std::chrono::seconds(2));
    while (drained < options_.body_limit + 65536) {
        size_t n = co_await socket_.async_read_some(asio::buffer(discard_area(), kDiscardArea),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
    }
}

asio::awaitable<bool> AnswerWriter::write_response(Response& response, bool head_only, unsigned version,
                                                   bool keep_alive) {
    if (response.file) co_return co_await write_file(response, head_only, version, keep_alive);
    if (response.shared_body) co_return co_await write_shared(response, head_only, version, keep_alive);
    // A large text of its own is held in the room like one that several
    // answers send.
    if (!head_only && response.body.size() > kSmallAnswer) {
        response.shared_body = std::make_shared<const std::string>(std::move(response.body));
        co_return co_await write_shared(response, head_only, version, keep_alive);
    }
    const bool trim = response.body.size() >= kTrimAfterAnswer;
    error_code ec;
    {
        bhttp::response<bhttp::string_body> out;
        copy_head(response, out, version, keep_alive);
        if (!no_body_status(response.status)) out.content_length(response.body.size());
        out.body() = std::move(response.body);
        bhttp::response_serializer<bhttp::string_body> serializer(out);
        ec = co_await send(serializer, head_only || no_body_status(response.status));
    }
    if (trim) release_free_memory();
    co_return !ec && keep_alive;
}

asio::awaitable<bool> AnswerWriter::write_shared(Response& response, bool head_only, unsigned version,
                                                 bool keep_alive) {
    std::shared_ptr<const std::string> text = std::move(response.shared_body);
    const bool body = !head_only && !no_body_status(response.status);
    // Held once for every answer that sends it, until the last client has
    // taken it: readers of an unchanged model cost one copy between them.
    std::optional<AnswerRoom::Claim> held;
    if (body && text->size() > kSmallAnswer) {
        AnswerRoom::Outcome outcome = room_.claim(peer_, text);
        for (auto& cut : outcome.cut) cut->evict();
        if (!outcome.cut.empty()) room_taken_(outcome.cut.size());
        if (!outcome.claim) {
            Response busy = Response::busy();
            co_return co_await write_response(busy, head_only, version, keep_alive);
        }
        held = std::move(outcome.claim);
    }
    error_code ec;
    {
        bhttp::response<bhttp::span_body<const char>> out;
        copy_head(response, out, version, keep_alive);
        if (!no_body_status(response.status)) out.content_length(text->size());
        out.body() = {text->data(), text->size()};
        bhttp::response_serializer<bhttp::span_body<const char>> serializer(out);
        ec = co_await send(serializer, !body, held ? &*held : nullptr);
    }
    held.reset();
    // The last answer of a large text gives its memory back.
    if (text->size() >= kTrimAfterAnswer && text.use_count() == 1) {
        text.reset();
        release_free_memory();
    }
    co_return !ec && keep_alive;
}

asio::awaitable<bool> AnswerWriter::write_file(Response& response, bool head_only, unsigned version,
                                               bool keep_alive) {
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
    if (head_only || remaining == 0) {
        ec = co_await send(serializer, true);
        co_return !ec && keep_alive;
    }

    // The head goes out with the first chunk: one send, and one segment for
    // a small file, where a head of its own would cost a send and a wake-up
    // of the client more.
    for (;;) {
        const auto n = static_cast<uint64_t>(got);
        offset += n;
        remaining -= n;
        out.body().data = chunk.data();
        out.body().size = static_cast<size_t>(n);
        out.body().more = remaining > 0;
        ec = co_await send(serializer, false);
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
        ec = co_await send(serializer, false);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
    }
    co_return keep_alive;
}

asio::awaitable<ssize_t> AnswerWriter::read_chunk(const FileRegion& file, uint64_t offset,
                                                  std::vector<char>& chunk) {
    const int fd = file.fd();
    char* data = chunk.data();
    const size_t size = chunk.size();
    // Read here: a UI file comes from the page cache, and one chunk is a
    // short copy, while the pool round trip costs two thread switches.
    for (;;) {
        ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        co_return n;
    }
}

}  // namespace tavik::http
