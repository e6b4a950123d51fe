#pragma once
// Firmware images on the storage: the streamed download into the part file,
// its length and SHA-256 check, the free-space check, and the streamed upload
// of a multipart form.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "update/server.hpp"

namespace tavik::update {

inline constexpr const char* kImageName = "firmware.itb";
inline constexpr const char* kPartName = "firmware.itb.part";
std::string image_path(const std::string& dir);
std::string part_path(const std::string& dir);

// Lower-case hexadecimal SHA-256 of a file, read 64 KiB at a time.
Result<std::string> sha256_file(const std::string& path);
// Length and digest of the part file against the record.
Status verify_download(const std::string& path, uint64_t expected_size, const std::string& expected_sha256);

// "not enough space: ..." when the directory's file system cannot take size
// plus 2 MiB.
Status check_free_space(const std::string& dir, uint64_t size);

struct DownloadLimits {
    long stall_secs = 120;  // nothing received for this long ends the download
};
// Streams the image at record.url into the part file (created only once the
// server answered 2xx), reporting each new whole percent. The part file is
// gone after every failure.
Status download_image(const Update& record, const std::string& part, const DownloadLimits& limits,
                      const std::function<void(uint64_t percent)>& on_percent);

// The whole download of Part "check, download, verify, install" minus the
// install: gives the record fetched and stored as the image. app_version is
// the running program's, for the check.
Result<Update> update_fetch(const std::optional<std::string>& requested, const std::string& dir,
                            const std::string& update_url, const std::string& app_version,
                            const DownloadLimits& limits = {});

// Incremental multipart/form-data reader over body bytes as they arrive. Only
// the first part matters to its callers: its headers, then its content in
// pieces as soon as they are known not to belong to the closing delimiter.
class MultipartReader {
public:
    enum class State { Preamble, Headers, Content, Done, Failed };
    explicit MultipartReader(std::string boundary);
    // Feeds the next bytes; content of the first part goes to on_data. Gives
    // false once the form is malformed (see error()).
    bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_data);
    // Call at the end of the body: true when the first part ended properly.
    bool finish();
    State state() const { return state_; }
    // The first part's headers were read (its content may have started).
    bool in_part() const { return in_part_; }
    const std::string& filename() const { return filename_; }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string why);
    bool parse_headers(std::string_view block);

    std::string delimiter_;  // "\r\n--" + boundary
    std::string buffer_;
    State state_ = State::Preamble;
    std::string filename_;
    std::string error_;
    bool in_part_ = false;
};

// The boundary parameter of a multipart/form-data content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct UploadResult {
    std::string filename;
    uint64_t size = 0;
};
enum class UploadFailure { NoPart, Read, Store };
struct UploadError {
    UploadFailure kind;
    std::string text;
};
// The body as it arrives: the next piece, an empty view at its end, or why it
// could not be read ("connection lost", ...).
using BodyChunks = std::function<Result<std::string_view>()>;
// Reads the first part of the form from `next_chunk` into the part file as it
// arrives, with at most max_size content bytes, then flushes and renames it to
// the image. A failure (a body cut short included) never touches an existing
// image and leaves no part file.
Result<UploadResult, UploadError> store_uploaded_firmware(const std::string& dir, const std::string& boundary,
                                                          const BodyChunks& next_chunk, uint64_t max_size);

}  // namespace tavik::update
