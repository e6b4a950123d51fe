#pragma once
// Files of the web UI served from one directory. Opening and statting are short
// calls into the page cache, made on the async worker like the reads of the file
// body, which the server streams in chunks.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tavik::http {

// Content type from the file name's extension (ASCII case ignored);
// "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name);

// One byte range resolved against a file size: [first, first + length).
struct ByteRange {
    uint64_t first = 0;
    uint64_t length = 0;
};
// Verdict on a Range header value for a file of `size` bytes.
struct RangeRequest {
    enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
    ByteRange range;
};
// "bytes=a-b", "bytes=a-" and "bytes=-n" give Partial (the last position cut to
// the file); a range starting past the end, or a zero suffix, Unsatisfiable. A
// malformed value, another unit, or several ranges give Whole: the header may be
// ignored, and the whole file is the simpler correct answer.
RangeRequest parse_range(std::string_view header_value, uint64_t size);

// "Sun, 06 Nov 1994 08:49:37 GMT" and back (nullopt when unparsable).
std::string http_date(int64_t unix_seconds);
std::optional<int64_t> parse_http_date(std::string_view text);

class StaticFiles {
public:
    // Small files are kept in memory once read, checked against the file's
    // status on every request: a file that changed is read again. A file is
    // kept only once it has been left alone for `settled` (by its change time),
    // since a rewrite within the file system's time granularity would otherwise
    // leave the status unchanged.
    static constexpr uint64_t kKeptFileMax = 64 * 1024;
    static constexpr uint64_t kKeptTotalMax = 1024 * 1024;
    static constexpr std::chrono::nanoseconds kSettled = std::chrono::seconds(2);

    // A relative root is taken relative to the working directory.
    explicit StaticFiles(std::string root, std::chrono::nanoseconds settled = kSettled);
    ~StaticFiles();
    StaticFiles(const StaticFiles&) = delete;
    StaticFiles& operator=(const StaticFiles&) = delete;

    // GET and HEAD of the percent-decoded request path under the root: a regular
    // file, a directory's "index.html" (a directory named without the trailing
    // "/" is redirected to it), 404 with an empty body for a name that is not
    // there or that would leave the root, 500 with an empty body for an I/O
    // failure, 405 for other methods.
    Response serve(const Request& request) const;
    // The root's "index.html", with the same rules (for requests nothing names).
    Response serve_index(const Request& request) const;

    const std::string& root() const { return root_; }

    // Bytes kept in memory for files read once (content and bookkeeping).
    uint64_t kept_bytes() const;

private:
    class Kept;
    Response serve_relative(const Request& request, const std::string& relative, bool from_request_path) const;
    Response serve_file(const Request& request, int fd, const struct stat& st, std::string_view name,
                        const std::string& path) const;
    std::string root_;
    std::unique_ptr<Kept> kept_;
};

}  // namespace tavik::http
