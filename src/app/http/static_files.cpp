/*
 * Answers GET and HEAD requests from the files under one root directory, with content types,
 * If-Modified-Since, single byte ranges and a small in-memory store. A request path is decoded and
 * cleaned into a relative name, joined to the root, and then answered either from a kept copy
 * whose status still matches or from a newly opened descriptor. Both ways take status, headers and
 * range from file_head, so a kept file and an unkept one answer alike. The body is then bytes
 * copied into the response or a FileRegion built on the open descriptor. The kept files are the
 * one state that changes after construction, and Kept guards them with its own mutex.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/utf8.hpp"

namespace tavik::http {

namespace {

// Searched from the top by content_type_for; extensions stand without the dot. The array size must
// match the rows: a spare, empty row would match a name that ends in a dot and give it an empty
// type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kContentTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"xml", "text/xml"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"gz", "application/gzip"},
    {"zip", "application/zip"},
}};

// Indexed by tm_wday, where 0 is Sunday. Fixed English names keep the header independent of the
// process locale.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, where 0 is January; parse_http_date searches the same table to get the number
// back.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Callers test only for Bad, so a saturated value goes on as a very large number and is cut or
// refused against the file size.
enum class Digits { Ok, Saturated, Bad };
// Decimal digits only; a value past 64 bits saturates (it is past any file end).
Digits parse_digits(std::string_view s, uint64_t& out) {
    if (s.empty()) return Digits::Bad;
    // Checked before the conversion because from_chars stops at the first character that does not
    // fit: twenty nines followed by "x" would otherwise count as Saturated instead of Bad.
    for (char c : s) {
        if (c < '0' || c > '9') return Digits::Bad;
    }
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves its output untouched on overflow, so the value has to be set here.
        out = std::numeric_limits<uint64_t>::max();
        return Digits::Saturated;
    }
    return ec == std::errc() && ptr == s.data() + s.size() ? Digits::Ok : Digits::Bad;
}

// Errors that mean the name leads to no file and become 404; another error, such as EACCES,
// becomes 500. ENOTDIR is what "/app.js/" gives when app.js is a regular file.
bool is_not_there(int errnum) {
    return errnum == ENOENT || errnum == ENOTDIR || errnum == ENAMETOOLONG || errnum == ELOOP;
}

int open_read(const std::string& path) {
    // O_NONBLOCK: opening a FIFO someone left in the UI tree must not hang.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// The decoded path as a relative name under the root, or nullopt when it could
// name something outside (a ".." segment) or cannot be a file name at all.
std::optional<std::string> relative_name(std::string_view raw_path) {
    // Decoding comes before the checks, so "%2e%2e" is seen as ".." and "%2F" as a separator. For
    // example "/a//./b%20c" becomes "a/b c", and "/" becomes the empty string, which stands for
    // the root itself.
    std::string decoded = percent_decode(raw_path);
    // A NUL would end the name early at c_str(), and the file opened would not be the one checked
    // here.
    if (!utf8_valid(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
    std::string relative;
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t slash = decoded.find('/', start);
        if (slash == std::string::npos) slash = decoded.size();
        std::string_view segment(decoded.data() + start, slash - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            if (!relative.empty()) relative += '/';
            relative += segment;
        }
        start = slash + 1;
    }
    // A trailing slash is lost here, which is why serve_relative looks for it in the request path.
    return relative;
}

// Status and headers of a file's answer, and in `range` the part of the file
// it carries; false when it carries none (304, 416).
bool file_head(const Request& request, uint64_t size, int64_t mtime, std::string last_modified,
               std::string_view name, Response& r, ByteRange& range) {
    r = Response(200);
    r.headers.set("content-type", std::string(content_type_for(name)));
    r.headers.set("accept-ranges", "bytes");

    // A request that also carries Range skips the date check and gets its range. A date that does
    // not parse is ignored.
    if (auto ims = request.headers.get("if-modified-since"); ims && !request.headers.contains("range")) {
        if (auto since = parse_http_date(*ims); since && mtime <= *since) {
            // Starting from a new Response drops the content-type and accept-ranges set above.
            r = Response(304);
            r.headers.set("last-modified", std::move(last_modified));
            return false;
        }
    }
    r.headers.set("last-modified", std::move(last_modified));

    range = ByteRange{0, size};
    if (auto value = request.headers.get("range")) {
        RangeRequest verdict = parse_range(*value, size);
        if (verdict.kind == RangeRequest::Kind::Unsatisfiable) {
            r = Response(416);
            r.headers.set("content-range", fmt::format("bytes */{}", size));
            return false;
        }
        if (verdict.kind == RangeRequest::Kind::Partial) {
            range = verdict.range;
            r.status = 206;
            // The header names the last byte, not the one after it: first 0 and length 500 of 1000
            // give "bytes 0-499/1000". A Partial range holds at least one byte, so the subtraction
            // cannot wrap.
            r.headers.set("content-range",
                          fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
        }
    }
    return true;
}

// The inode tells a file replaced by rename, and the change time tells a rewrite whose
// modification time was set back afterwards.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::chrono::nanoseconds since_epoch(const struct timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The whole file by pread, or nullopt when it could not be read as its status says.
std::optional<std::string> read_whole(int fd, uint64_t size) {
    // Allocates the full size at once, so the caller bounds it first through worth_keeping. An
    // empty file skips the loop and gives an empty string, not nullopt.
    std::string content(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < content.size()) {
        // pread leaves the descriptor's offset alone, so the same descriptor can still go into a
        // FileRegion if this content is not used.
        ssize_t n = ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // Zero before the full size means the file has become shorter than its status said.
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return content;
}

}  // namespace

// Files read once and kept, by full path, each with the status it was read under.
class StaticFiles::Kept {
public:
    // Not changed once kept. Readers hold it by shared_ptr, so one can go on copying from it after
    // another thread has dropped the entry.
    struct File {
        struct stat st;
        std::string last_modified;
        std::string content;
    };

    explicit Kept(std::chrono::nanoseconds settled) : settled_(settled) {}

    // Does not check whether the file has changed; the caller must compare st with a new stat
    // before using the content. A hit does not renew the entry's place in the eviction order.
    std::shared_ptr<const File> find(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        return it == files_.end() ? nullptr : it->second.file;
    }

    // May also drop an entry that another thread has just renewed; that costs one more read of the
    // file.
    void forget(const std::string& path) {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end()) return;
        total_ -= it->second.cost;
        files_.erase(it);
    }

    // Whether a file of this status may be kept: small, and its last change
    // long enough ago that another one would show in the change time.
    bool worth_keeping(const struct stat& st) const {
        if (static_cast<uint64_t>(st.st_size) > kKeptFileMax) return false;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // With 2 seconds settled, a file changed at 10.5 s may be kept from 12.5 s on. A time in
        // the future keeps the file out.
        return since_epoch(st.st_ctim) + settled_ <= now && since_epoch(st.st_mtim) + settled_ <= now;
    }

    // Two threads may read the same file at once; the later one replaces the entry, and its cost
    // is taken off first so that it is not counted twice.
    void keep(const std::string& path, std::shared_ptr<const File> file) {
        std::lock_guard lock(mutex_);
        if (auto it = files_.find(path); it != files_.end()) {
            total_ -= it->second.cost;
            files_.erase(it);
        }
        // The entry's own keep counts too: a tree of empty files stays bounded.
        const uint64_t cost = file->content.size() + path.size() + kEntryCost;
        // Past the bound, the files kept longest go first.
        while (!files_.empty() && total_ + cost > kKeptTotalMax) {
            // A linear scan is affordable because every entry costs at least kEntryCost, which
            // bounds how many there can be.
            auto oldest = files_.begin();
            for (auto it = files_.begin(); it != files_.end(); ++it) {
                if (it->second.order < oldest->second.order) oldest = it;
            }
            total_ -= oldest->second.cost;
            files_.erase(oldest);
        }
        total_ += cost;
        files_.emplace(path, Slot{std::move(file), cost, next_order_++});
    }

    uint64_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

private:
    const std::chrono::nanoseconds settled_;
    static constexpr uint64_t kEntryCost = sizeof(File) + 128;  // the map node, the strings' heads
    struct Slot {
        std::shared_ptr<const File> file;
        // Stored at insertion so that removal takes off exactly what was added.
        uint64_t cost;
        uint64_t order;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Slot> files_;
    // The sum of cost over all slots in files_; each insertion and removal must change both under
    // the mutex.
    uint64_t total_ = 0;
    uint64_t next_order_ = 0;
};


std::string_view content_type_for(std::string_view file_name) {
    size_t slash = file_name.rfind('/');
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    size_t dot = file_name.rfind('.');
    // Only the last path segment counts, so a dot in a directory name gives no extension, and
    // neither does a leading dot as in ".html".
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string_view ext = file_name.substr(dot + 1);
    for (const auto& [e, type] : kContentTypes) {
        if (iequals(e, ext)) return type;
    }
    return "application/octet-stream";
}

// For a size of 1000, "bytes=0-499" gives {0, 500}, "bytes=-200" gives {800, 200} and
// "bytes=990-2000" gives {990, 10}.
RangeRequest parse_range(std::string_view header_value, uint64_t size) {
    RangeRequest whole;
    std::string_view v = trim_blanks(header_value);
    constexpr std::string_view kUnit = "bytes=";
    if (v.size() < kUnit.size() || !iequals(v.substr(0, kUnit.size()), kUnit)) return whole;
    v = trim_blanks(v.substr(kUnit.size()));
    if (v.find(',') != std::string_view::npos) return whole;
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first_text = trim_blanks(v.substr(0, dash));
    std::string_view last_text = trim_blanks(v.substr(dash + 1));

    RangeRequest out;
    out.kind = RangeRequest::Kind::Partial;
    if (first_text.empty()) {
        uint64_t suffix = 0;
        if (parse_digits(last_text, suffix) == Digits::Bad) return whole;
        if (suffix == 0 || size == 0) return RangeRequest{RangeRequest::Kind::Unsatisfiable, {}};
        // A suffix longer than the file covers all of it, still as Partial; the test also keeps
        // the subtraction from wrapping.
        uint64_t first = suffix >= size ? 0 : size - suffix;
        out.range = ByteRange{first, size - first};
        return out;
    }
    uint64_t first = 0;
    if (parse_digits(first_text, first) == Digits::Bad) return whole;
    // An open end such as "bytes=5-" starts at the maximum and is cut to the last byte below.
    uint64_t last = std::numeric_limits<uint64_t>::max();
    if (!last_text.empty()) {
        if (parse_digits(last_text, last) == Digits::Bad) return whole;
        if (last < first) return whole;
    }
    // Must come before the cut: for an empty file it returns for every first, so size - 1 never
    // wraps.
    if (first >= size) return RangeRequest{RangeRequest::Kind::Unsatisfiable, {}};
    if (last >= size) last = size - 1;
    out.range = ByteRange{first, last - first + 1};
    return out;
}

std::string http_date(int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<size_t>(tm.tm_wday) % 7],
                       tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parse_http_date(std::string_view text) {
    // IMF-fixdate only: what every current client sends back from Last-Modified.
    std::string s(trim_blanks(text));
    char day[4] = {};
    char month[4] = {};
    int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
    int consumed = 0;
    // %n is not counted among the 7 conversions and is reached only after "GMT" has matched. If
    // that literal is missing, consumed stays 0, and text after it leaves consumed short; both
    // fail the length check.
    if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", day, &mday, month, &year, &hour, &minute,
                    &second, &consumed) != 7 ||
        static_cast<size_t>(consumed) != s.size()) {
        return std::nullopt;
    }
    struct tm tm {};
    tm.tm_mon = -1;
    for (size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == month) tm.tm_mon = static_cast<int>(i);
    }
    // Second 60 admits a leap second. A day the month lacks, such as 31 Feb, passes and is carried
    // into the next month by timegm. The weekday is read but not compared.
    if (tm.tm_mon < 0 || mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    tm.tm_mday = mday;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm));
}

StaticFiles::StaticFiles(std::string root, std::chrono::nanoseconds settled)
    : root_(std::move(root)), kept_(std::make_unique<Kept>(settled)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // With an empty root, the "/" that serve_relative adds would lead to the top of the file
    // system.
    if (root_.empty()) root_.push_back('.');
}

// Defined here because unique_ptr needs the complete Kept to destroy it.
StaticFiles::~StaticFiles() = default;

uint64_t StaticFiles::kept_bytes() const { return kept_->total(); }

Response StaticFiles::serve(const Request& request) const {
    if (request.method != Method::Get && request.method != Method::Head) {
        return Response::empty(405).header("allow", "GET,HEAD");
    }
    // serve_relative calls back() on this path, so an empty one must not get past here.
    if (request.path.empty() || request.path.front() != '/') return Response::empty(404);
    std::optional<std::string> relative = relative_name(request.path);
    if (!relative) return Response::empty(404);
    return serve_relative(request, *relative, true);
}

Response StaticFiles::serve_index(const Request& request) const {
    if (request.method != Method::Get && request.method != Method::Head) {
        return Response::empty(405).header("allow", "GET,HEAD");
    }
    // The false keeps the request path out of it: no trailing slash is looked for and no redirect
    // is made.
    return serve_relative(request, "index.html", false);
}

Response StaticFiles::serve_relative(const Request& request, const std::string& relative,
                                     bool from_request_path) const {
    const bool names_directory = from_request_path && request.path.back() == '/';
    const bool redirect_dirs = from_request_path && !names_directory;
    std::string full = root_ + "/" + relative;
    // "/app.js/" asks for a directory, and there is none of that name.
    if (names_directory && !relative.empty()) full += '/';
    // With root "/srv/ui", "/docs/" gives full "/srv/ui/docs/" and this "/srv/ui/docs/index.html".
    // A request for "/docs/index.html" has that same string as full, so both share one kept entry.
    std::string index_path = full + (full.back() == '/' ? "" : "/") + "index.html";

    // A file kept in memory is served while the name still leads to it unchanged;
    // a name that now leads to a directory takes the way below.
    const std::string& kept_path = names_directory ? index_path : full;
    if (auto kept = kept_->find(kept_path)) {
        struct stat now {};
        // stat follows symbolic links as open does, so a link pointed at another file shows up as
        // a different inode.
        if (::stat(kept_path.c_str(), &now) == 0 && same_file(now, kept->st)) {
            Response r;
            ByteRange range;
            if (file_head(request, now.st_size, now.st_mtim.tv_sec, kept->last_modified,
                          names_directory ? std::string_view("index.html") : std::string_view(relative), r,
                          range)) {
                r.body.assign(kept->content, static_cast<size_t>(range.first), static_cast<size_t>(range.length));
            }
            return r;
        }
        kept_->forget(kept_path);
    }

    UniqueFd fd(open_read(full));
    if (fd.get() < 0) return Response::empty(is_not_there(errno) ? 404 : 500);
    // Taken from the open descriptor, so type and size belong to the file that will be read even
    // if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Response::empty(500);
    if (S_ISREG(st.st_mode)) return serve_file(request, fd.release(), st, relative, full);
    if (!S_ISDIR(st.st_mode)) return Response::empty(404);

    if (redirect_dirs) {
        // Relative links inside the directory's index.html need the trailing "/".
        // Leading slashes collapsed: "//host/" would send the browser elsewhere.
        std::string_view path = request.path;
        while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);
        // Built from the path as it was sent, so percent escapes stay intact: "//docs" with query
        // "a=1" gives "/docs/?a=1".
        std::string location = std::string(path) + "/";
        if (!request.query.empty()) location += "?" + request.query;
        return Response::empty(307).header("location", std::move(location));
    }
    UniqueFd index(open_read(index_path));
    if (index.get() < 0) return Response::empty(is_not_there(errno) ? 404 : 500);
    struct stat ist {};
    if (::fstat(index.get(), &ist) != 0) return Response::empty(500);
    if (!S_ISREG(ist.st_mode)) return Response::empty(404);
    return serve_file(request, index.release(), ist, "index.html", index_path);
}

Response StaticFiles::serve_file(const Request& request, int fd_taken, const struct stat& st, std::string_view name,
                                 const std::string& path) const {
    // Takes ownership before anything can return, so a 304 or 416 closes the descriptor too.
    UniqueFd fd(fd_taken);
    Response r;
    ByteRange range;
    const auto size = static_cast<uint64_t>(st.st_size);
    std::string last_modified = http_date(st.st_mtim.tv_sec);
    if (!file_head(request, size, st.st_mtim.tv_sec, last_modified, name, r, range)) return r;

    if (kept_->worth_keeping(st)) {
        // Kept only when the file was not changed while it was read.
        std::optional<std::string> content = read_whole(fd.get(), size);
        struct stat after {};
        // When the read fails or the status has moved, control falls through and the file is
        // answered from the descriptor, with the headers already set.
        if (content && ::fstat(fd.get(), &after) == 0 && same_file(after, st) && kept_->worth_keeping(after)) {
            auto file = std::make_shared<Kept::File>();
            file->st = st;
            file->last_modified = std::move(last_modified);
            file->content = std::move(*content);
            // The whole file is kept even if only a range was asked for. The body is copied out
            // before file is moved into the store.
            r.body.assign(file->content, static_cast<size_t>(range.first), static_cast<size_t>(range.length));
            kept_->keep(path, std::move(file));
            return r;
        }
    }
    r.file = std::make_shared<FileRegion>(fd.release(), range.first, range.length);
    return r;
}

}  // namespace tavik::http
