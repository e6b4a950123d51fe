// The status task's readers of program output and kernel files; the first
// byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "net/status.hpp"

using namespace tavik::net_status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The task reads program output and kernel files as UTF-8 with bad
    // sequences replaced before parsing, and so does this target.
    const std::string text = tavik::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    switch (data[0] % 4) {
        case 0:
            for (const auto& [name, status] : parse_ifconfig(text)) (void)interface_json(status).dump();
            break;
        case 1: (void)parse_meminfo(text); break;
        case 2: (void)parse_loadavg(text); break;
        default: (void)parse_default_route(text); break;
    }
    return 0;
}
