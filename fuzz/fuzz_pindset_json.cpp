// The alias-file scanner: every token it reports must lie inside the buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "json.hpp"

using namespace pindset;

namespace {
void touch(const json_token& t, const char* buf, std::size_t len) {
    if (t.start == nullptr) return;
    if (t.start < buf || t.length < 0 || t.start + t.length > buf + len) __builtin_trap();
    volatile char sink = 0;
    for (int i = 0; i < t.length; ++i) sink = static_cast<char>(sink ^ t.start[i]);
    (void)json_int(t);
    (void)json_double(t);
    (void)json_strdup(t);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so reading one byte past the end is caught.
    std::vector<char> copy(data, data + size);
    const char* buf = copy.data();
    json_token whole;
    if (json_check(buf, size, &whole)) touch(whole, buf, size);
    for (int i = 0; i < 4; ++i) {
        json_token key, value;
        if (!json_get(buf, size, i, &key, &value)) break;
        touch(key, buf, size);
        touch(value, buf, size);
    }
    json_token v;
    if (json_get_value(buf, size, "gpio", &v)) touch(v, buf, size);
    json_token values;
    if (json_get_value(buf, size, "values", &values)) (void)config_find_value("1", std::nullopt, &values, "on");
    for (std::size_t at = 0; at < size;) {
        std::uint32_t cp;
        std::size_t used = json_decode_string(buf + at, size - at, &cp);
        if (used == 0 || used > size - at) __builtin_trap();
        at += used;
    }
    std::string text(buf, size);
    char out[16];
    std::size_t n = strtojson(out, text.c_str(), sizeof out);
    if (n >= sizeof out || out[n] != '\0') __builtin_trap();
    return 0;
}
