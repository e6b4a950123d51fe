#pragma once
// The request and response that handlers and route layers see. Deliberately free
// of Boost.Beast: the wire format lives in server.cpp only, so every module that
// writes handlers compiles against this small header.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace tavik::http {

enum class Method { Get, Head, Post, Put, Patch, Delete, Options, Other };

// "GET", "HEAD", ...; "OTHER" for Method::Other.
std::string_view method_name(Method method);
Method method_from_name(std::string_view name);

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
public:
    struct Field {
        std::string name;
        std::string value;
    };

    // First value of the field, if present.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void erase(std::string_view name);

    std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const { return fields_.end(); }
    size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};

// The TCP peer of the connection that carried the request.
struct PeerAddress {
    std::string ip;  // textual address, "127.0.0.1"
    uint16_t port = 0;
    std::string to_string() const;  // "127.0.0.1:40000", "[::1]:40000"
};

// An open file region streamed to the client without loading it into memory.
// Owns the descriptor.
class FileRegion {
public:
    FileRegion(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
    FileRegion(FileRegion&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), length_(other.length_) {}
    FileRegion& operator=(FileRegion&& other) noexcept;
    FileRegion(const FileRegion&) = delete;
    FileRegion& operator=(const FileRegion&) = delete;
    ~FileRegion();

    int fd() const { return fd_; }
    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }

private:
    int fd_ = -1;
    uint64_t offset_ = 0;
    uint64_t length_ = 0;
};

class Response {
public:
    Response() = default;
    explicit Response(int status_code) : status(status_code) {}

    // Plain text, "text/plain; charset=utf-8".
    static Response text(int status_code, std::string body);
    // A JSON value as compact text, "application/json".
    static Response json(int status_code, const nlohmann::json& value);
    // Already serialised JSON text, "application/json".
    static Response json_text(int status_code, std::string body);
    // The same with a text other answers may send too: see shared_body.
    static Response json_shared(int status_code, std::shared_ptr<const std::string> body);
    // No body and no content type.
    static Response empty(int status_code);
    // 503 for a request that finds the server's memory for answers or bodies in
    // use: {"error":"busy"} with "Retry-After" telling when to ask again.
    static Response busy();
    // Not an answer: a layer or handler tried on an async worker (see
    // Request::on_worker) that would have to block says so with this, and the
    // server runs it again on the blocking pool.
    static Response deferred() { return Response(0); }
    bool is_deferred() const { return status == 0; }

    Response& header(std::string_view name, std::string value) {
        headers.set(name, std::move(value));
        return *this;
    }

    int status = 200;
    Headers headers;  // Content-Length is computed by the server
    std::string body;
    // When set, the body is this text instead of `body`: one copy for every
    // answer that sends the same bytes (an unchanged model read by several
    // clients), held once against the server's bound on answers.
    std::shared_ptr<const std::string> shared_body;
    // When set, the body is this file region instead of `body`.
    std::shared_ptr<FileRegion> file;
};

// The seconds a busy answer tells its client to wait before asking again: about
// the time a client on a slow link takes a large answer that holds the room.
inline constexpr int kBusyRetryAfterSeconds = 5;

// The body of a request on a streaming route (RouteOptions::stream_body),
// read from the connection as the handler asks for it, so that a body of any
// size costs one piece of memory. The handler runs on the blocking pool and
// waits here while the connection reads.
class BodySource {
public:
    // Largest piece next() gives.
    static constexpr size_t kPiece = 64 * 1024;
    virtual ~BodySource() = default;
    // The next piece of the body, valid until the next call; an empty view at
    // its end. Fails with "length limit exceeded" past the body limit,
    // "malformed body" for broken chunked framing, "connection lost" when the
    // client went away and "body not received in time" for a client too slow;
    // every later call fails the same way.
    virtual Result<std::string_view> next() = 0;
};

class Request {
public:
    Method method = Method::Get;
    std::string method_text;  // as received ("GET", "PROPFIND")
    std::string target;       // request target as received, "/api/a%20b?force=true"
    std::string path;         // target up to "?", still percent-encoded
    std::string query;        // text after "?" (empty when none)
    Headers headers;
    std::string body;  // empty on a streaming route: see body_source
    // Set on a streaming route while its handler runs (layers never see it).
    BodySource* body_source = nullptr;
    PeerAddress peer;
    // Set while a route that may run inline is tried on an async worker: the
    // code must then neither wait on a contended lock nor touch a file, and
    // answers Response::deferred() where it would.
    bool on_worker = false;

    // Capture of the matched route pattern ("path" for "/api/*path"), percent-
    // decoded; nullptr when the route has no capture of that name. The decoded
    // bytes are not checked for UTF-8 here: use capture_text() for that.
    const std::string* capture(std::string_view name) const;
    // Capture as text; 400 "Invalid URL: Invalid UTF-8 in `{name}`" when the
    // decoded bytes are not UTF-8, 500 when the route captures no such name.
    Result<std::string, Response> capture_text(std::string_view name) const;
    void set_capture(std::string name, std::string decoded_value);

    // Typed values attached by route layers (the authenticated caller, ...):
    // one value per type; a second insert of a type replaces the first.
    template <class T>
    void insert_extension(T value) {
        for (auto& slot : extensions_) {
            if (std::any_cast<T>(&slot)) {
                slot = std::move(value);
                return;
            }
        }
        extensions_.emplace_back(std::move(value));
    }
    template <class T>
    const T* extension() const {
        for (const auto& slot : extensions_) {
            if (const T* p = std::any_cast<T>(&slot)) return p;
        }
        return nullptr;
    }

private:
    std::vector<std::pair<std::string, std::string>> captures_;
    std::vector<std::any> extensions_;
};

// Percent-decodes text; a "%" not followed by two hex digits stays as it is.
// With plus_as_space, "+" becomes a blank (form encoding of query strings).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// A query string split into form-decoded name/value pairs, read field by field
// with the messages a record reader gives (so the 400 answer reads the same as
// for a JSON record).
class QueryFields {
public:
    explicit QueryFields(std::string_view raw_query);

    // The one value of the field; "duplicate field `{}`" when it is repeated.
    Result<std::optional<std::string>> text(std::string_view name) const;
    // "true" or "false"; "provided string was not `true` or `false`" otherwise.
    Result<std::optional<bool>> boolean(std::string_view name) const;
    // Decimal unsigned integer; "invalid digit found in string" and friends.
    Result<std::optional<uint64_t>> unsigned_integer(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    Result<std::optional<std::string>> single(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Reads the request's query into a record with `reader`; a reader failure is
// answered 400 "Failed to deserialize query string: {}".
template <class T, class Reader>
Result<T, Response> query_as(const Request& request, Reader&& reader);

Response query_rejection(const std::string& message);

// 500 "Missing request extension": the value a route layer attaches (the
// caller, ...) is not on the request.
Response missing_extension_rejection();

template <class T, class Reader>
Result<T, Response> query_as(const Request& request, Reader&& reader) {
    QueryFields fields(request.query);
    Result<T> record = reader(fields);
    if (!record) return Err{query_rejection(record.error())};
    return std::move(record).value();
}

}  // namespace tavik::http
