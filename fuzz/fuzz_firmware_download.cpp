// The firmware download from the update server's answers: the check (or the
// release record of a named version), the image streamed into the part file,
// its length and SHA-256 checked, the image stored; each step in the status
// record. The server is on loopback and its answers are the input's bytes
// ("$SERVER" stands for its address). The first byte asks for a named version
// (bit 0) or the check; then the answers, each [length: 2 bytes, little end
// first][bytes].
// A download that fails leaves no part file and no image; one that succeeds
// leaves the image of the record's size, offered from the server's own origin.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <string>

#include "loopback_answerer.hpp"
#include "quiet_model.hpp"
#include "update/server.hpp"
#include "update/storage.hpp"

using namespace tavik;
using namespace tavik::update;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz_support::scratch_dir();
    ::setenv("TAVIK_ROOT", root.c_str(), 1);
    std::ofstream(root + "/DISTRO") << "tavik-fuzz\n";
    ::mkdir((root + "/images").c_str(), 0700);
    fuzz_support::start_quiet_model();
    (void)fuzz_support::loopback_answerer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 65536) return -1;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    fuzz_support::loopback_answerer().answer_with(fuzz_support::answers_from(in.substr(1)));

    const std::string dir = fuzz_support::scratch_dir() + "/images";
    const std::string origin = fuzz_support::loopback_answerer().base() + "/base/";
    const std::optional<std::string> version = (data[0] & 1) ? std::optional<std::string>("1.2.3") : std::nullopt;
    DownloadLimits limits;
    limits.stall_secs = 2;
    const auto fetched = update_fetch(version, dir, origin, "1.0.0", limits);

    if (exists(part_path(dir))) std::abort();
    if (!fetched) {
        if (exists(image_path(dir))) std::abort();
        return 0;
    }
    struct stat st {};
    if (::stat(image_path(dir).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != fetched->size) std::abort();
    if (!same_origin(fetched->url, origin)) std::abort();
    ::unlink(image_path(dir).c_str());
    return 0;
}
