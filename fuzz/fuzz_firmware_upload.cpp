// An uploaded firmware image on its way to the signature check: the form's
// content type, then its body as the server hands it on in pieces, read by
// the multipart reader and stored as the image under a size limit. The first
// byte sets the piece size, the second the limit, the input's first line is
// the content type. A form that cannot be read leaves the image before it
// untouched; a stored one holds exactly the first part's content, however the
// body was cut; no part file is left.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "scratch_dir.hpp"
#include "update/storage.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavik::update;
    if (size < 3) return 0;
    if (size > 65536) return -1;
    const size_t piece = data[0] == 0 ? 1 : data[0];
    const uint64_t limit = uint64_t{data[1]} * 16;
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto eol = rest.find('\n');
    const auto boundary = multipart_boundary(rest.substr(0, eol));
    if (!boundary) return 0;
    const std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

    const std::string& dir = fuzz_support::scratch_dir();
    const std::string earlier = "the image stored before";
    std::ofstream(image_path(dir), std::ios::binary | std::ios::trunc) << earlier;

    std::string_view left = body;
    const BodyChunks next = [&]() -> tavik::Result<std::string_view> {
        const std::string_view chunk = left.substr(0, piece);
        left.remove_prefix(chunk.size());
        return chunk;
    };
    const auto stored = store_uploaded_firmware(dir, *boundary, next, limit);
    if (::access(part_path(dir).c_str(), F_OK) == 0) std::abort();
    const std::string image = read_file(image_path(dir));
    // A failure to read the form leaves the image before it alone. A failure
    // to flush the file system (no "busybox" to run) comes after the image
    // was stored, which then holds what a success would.
    const bool stored_whole = stored || (stored.error().kind == UploadFailure::Store && image != earlier);
    if (!stored_whole) {
        if (image != earlier) std::abort();
        return 0;
    }
    if ((stored && stored->size != image.size()) || image.size() > limit) std::abort();

    // The stored bytes are the first part's content, as one reader over the
    // whole body sees it.
    MultipartReader reader(*boundary);
    std::string content;
    (void)reader.feed(body, [&](std::string_view d) {
        content.append(d);
        return true;
    });
    if (content != image) std::abort();
    return 0;
}
