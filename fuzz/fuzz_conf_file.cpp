// "conf.json" as a start reads it from the working directory's file: any
// bytes, UTF-8 or not. A file that reads is a settings record whose text
// written back reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conf/conf.hpp"
#include "scratch_dir.hpp"

using namespace tavik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string path = fuzz_support::write_scratch_file("conf.json", data, size);
    auto conf = load_conf_from(path);
    if (!conf) return 0;
    (void)effective_firmware_directory(*conf);
    auto again = parse_conf(json::to_compact(json::to_json(*conf)));
    if (!again || json::to_json(*again) != json::to_json(*conf)) std::abort();
    return 0;
}
