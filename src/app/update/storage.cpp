#include "update/storage.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "auth/login_api.hpp"
#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "curl_support/curl_support.hpp"
#include "foundation/ascii.hpp"
#include "foundation/hex.hpp"
#include "foundation/unique_fd.hpp"
#include "foundation/write_all.hpp"
#include "process/process.hpp"
#include "update/status.hpp"

namespace tavik::update {
namespace {

std::string join(const std::string& dir, const char* name) { return (std::filesystem::path(dir) / name).string(); }

std::string errno_text(int err) { return os_error_text(err); }

}  // namespace

std::string image_path(const std::string& dir) { return join(dir, kImageName); }
std::string part_path(const std::string& dir) { return join(dir, kPartName); }

Result<std::string> sha256_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Err{errno_text(errno)};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err{std::string("SHA-256 unavailable")};
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{errno_text(errno)};
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return hex_encode(std::span<const uint8_t>(digest, len), HexCase::Lower);
}

Status verify_download(const std::string& path, uint64_t expected_size, const std::string& expected_sha256) {
    // By size alone: an image written while the clock read past 2038 is checked too.
    const auto st = path_type_size(path);
    if (!st) return Err{fmt::format("cannot read downloaded image: {}", errno_text(st.error()))};
    const uint64_t length = st->size;
    if (length != expected_size)
        return Err{fmt::format("download is the wrong size: expected {} bytes, got {}", expected_size, length)};
    auto digest = sha256_file(path);
    if (!digest) return Err{fmt::format("cannot read downloaded image: {}", digest.error())};
    if (!iequals(trim_space(expected_sha256), *digest))
        return Err{std::string("download failed its checksum, discarded")};
    return {};
}

Status check_free_space(const std::string& dir, uint64_t size) {
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return Err{fmt::format("cannot check free space: {}", errno_text(errno))};
    uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    constexpr uint64_t kMargin = 2097152;
    uint64_t needed = size > std::numeric_limits<uint64_t>::max() - kMargin ? std::numeric_limits<uint64_t>::max()
                                                                              : size + kMargin;
    if (available < needed)
        return Err{fmt::format("not enough space: {} KB free, {} KB needed", available / 1024, needed / 1024)};
    return {};
}

namespace {

struct DownloadState {
    CURL* curl = nullptr;
    const Update* record = nullptr;
    const std::string* part = nullptr;
    const std::function<void(uint64_t)>* on_percent = nullptr;
    int fd = -1;
    uint64_t received = 0;
    uint64_t last_percent = 0;
    long bad_status = 0;
    std::string failure;  // set when the callback aborted the transfer
    std::chrono::steady_clock::time_point last_chunk = std::chrono::steady_clock::now();
    std::chrono::seconds stall{120};
    bool stalled = false;

    bool open_part() {
        if (fd >= 0) return true;
        fd = ::open(part->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            failure = fmt::format("cannot write the download: {}", errno_text(errno));
            return false;
        }
        return true;
    }
};

size_t download_chunk(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<DownloadState*>(user);
    const size_t n = size * count;
    st.last_chunk = std::chrono::steady_clock::now();
    if (st.fd < 0) {
        long status = 0;
        curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            st.bad_status = status;
            return CURL_WRITEFUNC_ERROR;
        }
        if (!st.open_part()) return CURL_WRITEFUNC_ERROR;
    }
    if (n > st.record->size - st.received) {
        st.failure = "download aborted: the server sent more data than announced";
        return CURL_WRITEFUNC_ERROR;
    }
    st.received += n;
    if (const int error = write_all(st.fd, std::string_view(data, n)); error != 0) {
        st.failure = fmt::format("cannot write the download: {}", errno_text(error));
        return CURL_WRITEFUNC_ERROR;
    }
    // received <= size, so past the product's range size / 100 is not zero.
    const uint64_t size_total = st.record->size;
    uint64_t percent = 0;
    if (size_total != 0)
        percent = st.received <= std::numeric_limits<uint64_t>::max() / 100 ? st.received * 100 / size_total
                                                                            : st.received / (size_total / 100);
    if (percent != st.last_percent) {
        st.last_percent = percent;
        (*st.on_percent)(percent);
    }
    return n;
}

// Called by the client about once a second and on every transfer: ends a
// download from which nothing arrived for the stall limit (waiting for the
// answer included), however long the whole transfer takes.
int download_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& st = *static_cast<DownloadState*>(user);
    if (std::chrono::steady_clock::now() - st.last_chunk < st.stall) return 0;
    st.stalled = true;
    return 1;
}

}  // namespace

Status download_image(const Update& record, const std::string& part, const DownloadLimits& limits,
                      const std::function<void(uint64_t)>& on_percent) {
    curl_global();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Err{std::string("cannot create http client: out of memory")};
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {0};
    DownloadState st;
    st.curl = c;
    st.record = &record;
    st.part = &part;
    st.on_percent = &on_percent;
    console_out(fmt::format("[update] GET {} ({} bytes, version {})\n", record.url, record.size, record.version));
    curl_easy_setopt(c, CURLOPT_URL, record.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle_path().c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // No limit on the whole transfer; a transfer that stops moving ends.
    st.stall = std::chrono::seconds(limits.stall_secs);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, download_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, download_chunk);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    auto fail = [&](std::string text) -> Status {
        if (st.fd >= 0) {
            ::close(st.fd);
            st.fd = -1;
        }
        ::unlink(part.c_str());
        return Err{std::move(text)};
    };
    if (st.bad_status != 0) return fail(fmt::format("download failed: server returned {}", st.bad_status));
    if (!st.failure.empty()) return fail(st.failure);
    if (st.stalled)
        return fail(fmt::format("download stalled: nothing received for {} seconds", limits.stall_secs));
    if (rc != CURLE_OK) {
        std::string why = error[0] ? error : curl_easy_strerror(rc);
        if (status == 0) return fail(fmt::format("download failed: {}", why));
        if (status < 200 || status > 299) return fail(fmt::format("download failed: server returned {}", status));
        return fail(fmt::format("download interrupted: {}", why));
    }
    if (status < 200 || status > 299) return fail(fmt::format("download failed: server returned {}", status));
    if (!st.open_part()) return fail(st.failure);  // an empty body still leaves a part file to check
    int fd = st.fd;
    st.fd = -1;
    if (::close(fd) != 0) return fail(fmt::format("cannot write the download: {}", errno_text(errno)));
    return {};
}

Result<Update> update_fetch(const std::optional<std::string>& requested, const std::string& dir,
                            const std::string& update_url, const std::string& app_version,
                            const DownloadLimits& limits) {
    auto fail = [](std::string text) -> Result<Update> {
        update_status_failed(text);
        return Err{std::move(text)};
    };
    const std::string image = image_path(dir);
    const std::string part = part_path(dir);
    if (::access(image.c_str(), F_OK) == 0) return fail("an update is already waiting \u2014 restart to install it");
    std::string distro = read_distro();
    auto server = update_server_for_distro(distro, update_url);
    if (!server) return fail(no_server_text(distro));

    std::string version(trim_space(requested.value_or("")));
    Update record;
    if (!version.empty()) {
        update_status_checking();
        std::string url = join_url(*server, fmt::format("/release/{}/{}", percent_encode(distro),
                                                        percent_encode(version)));
        console_out(fmt::format("[update] GET {}\n", url));
        auto answer = fetch_small(url, std::nullopt, 30);
        if (!answer) {
            if (answer.error().kind == FetchFailure::NoAnswer)
                return fail(fmt::format("cannot reach the update server: {}", answer.error().text));
            return fail(fmt::format("cannot read the server's answer: {}", answer.error().text));
        }
        if (answer->status == 404) return fail(fmt::format("version {} is no longer offered", version));
        if (answer->status < 200 || answer->status > 299)
            return fail(fmt::format("update server returned {}", answer->status));
        auto parsed = json::from_text<Update>(decode_answer(answer->body, answer->content_type));
        if (!parsed) return fail(fmt::format("the server's answer was not understood: {}", parsed.error()));
        record = std::move(*parsed);
    } else {
        auto checked = update_check(update_url, app_version);
        if (!checked) return Err{checked.error()};
        if (checked->response.updates.empty()) return fail("no update available");
        record = checked->response.updates.back();
    }

    if (!same_origin(record.url, *server)) return fail("the server offered a download from an unexpected address");
    if (auto space = check_free_space(dir, record.size); !space) return fail(space.error());
    ::unlink(part.c_str());
    auto write_progress = [&](uint64_t percent) {
        update_status_write(
            {{"state", "downloading"}, {"message", ""}, {"percent", percent}, {"version", record.version}});
    };
    write_progress(0);
    if (auto got = download_image(record, part, limits, write_progress); !got) return fail(got.error());
    if (auto ok = verify_download(part, record.size, record.sha256); !ok) {
        ::unlink(part.c_str());
        return fail(ok.error());
    }
    console_out(fmt::format("[update] checksum ok for version {}\n", record.version));
    if (::rename(part.c_str(), image.c_str()) != 0) {
        std::string why = errno_text(errno);
        ::unlink(part.c_str());
        return fail(fmt::format("cannot store the update: {}", why));
    }
    (void)run_program("busybox", {"sync"});
    return record;
}

}  // namespace tavik::update

namespace tavik::update {

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto semi = content_type.find(';');
    std::string_view type = content_type.substr(0, semi);
    type = trim_blanks(type);
    if (!iequals(type, "multipart/form-data") || semi == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(semi + 1);
    while (!rest.empty()) {
        size_t end = 0;
        bool quoted = false;
        while (end < rest.size() && (quoted || rest[end] != ';')) {
            if (rest[end] == '"') quoted = !quoted;
            if (quoted && rest[end] == '\\' && end + 1 < rest.size()) ++end;
            ++end;
        }
        std::string_view param = rest.substr(0, end);
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = param.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (!iequals(name, "boundary")) continue;
        std::string_view value = param.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        std::string out;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                out.push_back(value[i]);
            }
        } else {
            out = std::string(value);
        }
        // RFC 2046: 1 to 70 characters.
        if (out.empty() || out.size() > 70) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

MultipartReader::MultipartReader(std::string boundary) : delimiter_("\r\n--" + boundary) {
    // The first delimiter may open the body, without the line break before it.
    buffer_ = "\r\n";
}

bool MultipartReader::fail(std::string why) {
    state_ = State::Failed;
    error_ = std::move(why);
    buffer_.clear();
    return false;
}

bool MultipartReader::parse_headers(std::string_view block) {
    while (!block.empty()) {
        auto eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return fail("invalid part header");
        if (!iequals(line.substr(0, colon), "content-disposition")) continue;
        std::string_view params = line.substr(colon + 1);
        // Finds filename="..." (or a bare token) among the parameters.
        size_t at = 0;
        while (at < params.size()) {
            while (at < params.size() && (params[at] == ' ' || params[at] == '\t' || params[at] == ';')) ++at;
            size_t name_end = at;
            while (name_end < params.size() && params[name_end] != '=' && params[name_end] != ';') ++name_end;
            std::string_view name = params.substr(at, name_end - at);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            at = name_end;
            if (at >= params.size() || params[at] == ';') continue;
            ++at;  // '='
            while (at < params.size() && (params[at] == ' ' || params[at] == '\t')) ++at;
            std::string value;
            if (at < params.size() && params[at] == '"') {
                ++at;
                while (at < params.size() && params[at] != '"') {
                    if (params[at] == '\\' && at + 1 < params.size()) ++at;
                    value.push_back(params[at++]);
                }
                if (at < params.size()) ++at;  // closing quote
            } else {
                while (at < params.size() && params[at] != ';') value.push_back(params[at++]);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            }
            if (iequals(name, "filename")) filename_ = value;
        }
    }
    return true;
}

bool MultipartReader::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_data) {
    constexpr size_t kMaxHeaderBlock = 16384;
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) return true;  // further parts are not read
    buffer_.append(bytes);
    for (;;) {
        switch (state_) {
            case State::Preamble: {
                auto at = buffer_.find(delimiter_);
                if (at == std::string::npos) {
                    // Keep only what may still start a delimiter.
                    if (buffer_.size() >= delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size() + 1);
                    return true;
                }
                // The delimiter line: "--" ends the form; else padding, then CRLF.
                size_t after = at + delimiter_.size();
                if (buffer_.size() - after < 2) return true;
                if (buffer_.compare(after, 2, "--") == 0) return fail("the form has no part");
                auto eol = buffer_.find("\r\n", after);
                if (eol == std::string::npos) {
                    if (buffer_.size() - after > 256) return fail("invalid boundary line");
                    return true;
                }
                for (size_t i = after; i < eol; ++i) {
                    if (buffer_[i] != ' ' && buffer_[i] != '\t') return fail("invalid boundary line");
                }
                buffer_.erase(0, eol + 2);
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                if (buffer_.starts_with("\r\n")) {  // a part without headers
                    buffer_.erase(0, 2);
                    state_ = State::Content;
                    in_part_ = true;
                    break;
                }
                auto end = buffer_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (buffer_.size() > kMaxHeaderBlock) return fail("part headers too large");
                    return true;
                }
                if (end > kMaxHeaderBlock) return fail("part headers too large");
                if (!parse_headers(std::string_view(buffer_).substr(0, end))) return false;
                buffer_.erase(0, end + 4);
                state_ = State::Content;
                in_part_ = true;
                break;
            }
            case State::Content: {
                auto at = buffer_.find(delimiter_);
                if (at != std::string::npos) {
                    if (at > 0 && !on_data(std::string_view(buffer_).substr(0, at))) return fail("write failed");
                    state_ = State::Done;
                    buffer_.clear();
                    buffer_.shrink_to_fit();
                    return true;
                }
                // Everything but a possible start of the delimiter is content.
                size_t keep = delimiter_.size() - 1;
                if (buffer_.size() > keep) {
                    size_t emit = buffer_.size() - keep;
                    if (!on_data(std::string_view(buffer_).substr(0, emit))) return fail("write failed");
                    buffer_.erase(0, emit);
                }
                return true;
            }
            case State::Done:
                return true;
            case State::Failed:
                return false;
        }
    }
}

bool MultipartReader::finish() {
    if (state_ == State::Done) return true;
    if (state_ != State::Failed) fail(in_part() ? "incomplete part: the body ended early" : "the form has no part");
    return false;
}

Result<UploadResult, UploadError> store_uploaded_firmware(const std::string& dir, const std::string& boundary,
                                                          const BodyChunks& next_chunk, uint64_t max_size) {
    const std::string image = image_path(dir);
    const std::string part = part_path(dir);
    MultipartReader reader(boundary);
    UploadResult result;
    std::optional<UniqueFd> fd;
    std::string store_error;
    bool too_large = false;
    auto on_data = [&](std::string_view data) {
        if (data.size() > max_size - result.size) {
            too_large = true;
            return false;
        }
        if (!fd) {
            fd.emplace(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (fd->get() < 0) {
                store_error = fmt::format("Failed to write file {} to disk : {}", image, errno_text(errno));
                return false;
            }
        }
        if (const int error = write_all(fd->get(), data); error != 0) {
            store_error = fmt::format("Failed to write file {} to disk : {}", image, errno_text(error));
            return false;
        }
        result.size += data.size();
        return true;
    };
    auto drop = [&](UploadFailure kind, std::string text) -> Result<UploadResult, UploadError> {
        if (fd) {
            fd->close();
            ::unlink(part.c_str());
        }
        return Err{UploadError{kind, std::move(text)}};
    };
    for (;;) {
        Result<std::string_view> chunk = next_chunk();
        if (!chunk) return drop(reader.in_part() ? UploadFailure::Read : UploadFailure::NoPart, chunk.error());
        if (chunk->empty()) break;
        if (!reader.feed(*chunk, on_data)) {
            if (!store_error.empty()) return drop(UploadFailure::Store, store_error);
            if (too_large) return drop(UploadFailure::Read, "body over the size limit");
            return drop(reader.in_part() ? UploadFailure::Read : UploadFailure::NoPart, reader.error());
        }
        if (reader.state() == MultipartReader::State::Done) break;
    }
    if (!reader.finish()) return drop(reader.in_part() ? UploadFailure::Read : UploadFailure::NoPart, reader.error());
    result.filename = reader.filename();
    // An empty part still stores an (empty) image for the verifier to refuse.
    if (!fd) {
        fd.emplace(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (fd->get() < 0)
            return drop(UploadFailure::Store, fmt::format("Failed to write file {} to disk : {}", image, errno_text(errno)));
    }
    int rc = ::fsync(fd->get());
    while (rc != 0 && errno == EINTR) rc = ::fsync(fd->get());
    if (rc != 0 || fd->close() != 0)
        return drop(UploadFailure::Store, fmt::format("Failed to write file {} to disk : {}", image, errno_text(errno)));
    if (::rename(part.c_str(), image.c_str()) != 0) {
        std::string why = errno_text(errno);
        ::unlink(part.c_str());
        return Err{UploadError{UploadFailure::Store, fmt::format("Failed to write file {} to disk : {}", image, why)}};
    }
    auto synced = run_program("busybox", {"sync"});
    if (!synced) return Err{UploadError{UploadFailure::Store, synced.error()}};
    return result;
}

}  // namespace tavik::update
