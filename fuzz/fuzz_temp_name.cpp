// The matcher of the atomic write's temporary names, which decides what the
// start-up clean-up deletes from directories others may write to.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/file_util.hpp"

namespace {

// An independent reading: the name is exactly what ".{}.{}.tmp" prints for two
// 64-bit numbers.
bool printed_by_the_writer(std::string_view name) {
    if (name.size() < 6 || name.front() != '.' || name.substr(name.size() - 4) != ".tmp") return false;
    const std::string_view inner = name.substr(1, name.size() - 5);
    const size_t dot = inner.find('.');
    if (dot == std::string_view::npos) return false;
    for (const std::string_view part : {inner.substr(0, dot), inner.substr(dot + 1)}) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc{} || end != part.data() + part.size()) return false;
        if (std::to_string(n) != part) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    if (tavik::is_atomic_write_temp_name(name) != printed_by_the_writer(name)) std::abort();
    return 0;
}
