#pragma once
// What every libcurl user of the program shares: the process-wide set-up, the
// roots it trusts, the URL handle and the bounded answer body. Easy handles
// stay with their users.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavik {

// libcurl's process-wide set-up, once, before the first handle.
void curl_global();

// The CA bundle every client trusts, through the root prefix.
std::string ca_bundle_path();

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL, or nothing when the URL lacks it.
std::optional<std::string> curl_url_part(CURLU* u, CURLUPart part, unsigned flags = 0);

// An answer read into memory, never past its limit: what a peer sends beyond
// it ends the transfer instead of growing the process. The text's capacity
// stays within the limit too.
class BoundedBody {
public:
    explicit BoundedBody(std::size_t limit) : limit_(limit) {}

    // Takes the piece when the body stays within the limit; otherwise takes
    // nothing and is over() from then on.
    bool append(std::string_view piece);
    bool over() const { return over_; }
    std::size_t limit() const { return limit_; }
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

    // Makes this body the easy handle's write target; a piece past the limit
    // ends the transfer with CURLE_WRITE_ERROR. The body must outlive the transfer.
    void attach(CURL* easy);

private:
    static size_t write(char* data, size_t size, size_t count, void* self);

    std::size_t limit_;
    std::string text_;
    bool over_ = false;
};

}  // namespace tavik
