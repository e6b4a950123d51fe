// Percent-decoding, query splitting and the model API's path reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/utf8.hpp"
#include "http/message.hpp"
#include "model_api/api_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Decoding never lengthens the text.
    if (http::percent_decode(text).size() > text.size()) std::abort();
    if (http::percent_decode(text, true).size() > text.size()) std::abort();
    (void)tavik::utf8_valid(text);

    http::QueryFields fields(text);
    for (const auto& [name, value] : fields.pairs()) {
        if (name.size() + value.size() > text.size()) std::abort();
    }
    (void)fields.text("force");
    (void)fields.boolean("force");
    (void)fields.unsigned_integer("limit");

    for (const auto& segment : api_path_segments(text)) {
        if (segment.empty() || segment.find('/') != std::string::npos) std::abort();
    }
    auto pointer = api_pointer_from_path(text);
    if (pointer && !pointer->pointer.empty() && pointer->pointer.front() != '/') std::abort();
    return 0;
}
