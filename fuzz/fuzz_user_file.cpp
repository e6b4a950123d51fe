// The users file in both of its formats.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "user/user_file_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tavik::read_user_file_v2(text);
    (void)tavik::read_legacy_user_map(text);
    return 0;
}
