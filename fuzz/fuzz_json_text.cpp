// JSON text reader and writers: any input either fails with a positioned
// message or gives a value whose compact and pretty texts read back as the
// same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace json = tavik::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        if (value.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string compact = json::to_compact(*value);
    auto again = json::parse(compact);
    if (!again) std::abort();
    // Compact text is canonical: writing the re-read value gives the same bytes.
    if (json::to_compact(*again) != compact) std::abort();
    auto pretty = json::parse(json::to_pretty(*value));
    if (!pretty || json::to_compact(*pretty) != compact) std::abort();
    (void)json::describe(*value);
    return 0;
}
