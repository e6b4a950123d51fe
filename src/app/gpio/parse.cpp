#include "gpio/parse.hpp"

#include <string>

namespace tavik::gpio {

Result<uint8_t> parse_u8(std::string_view text) {
    if (text.empty()) return err("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return err("invalid digit found in string");
    unsigned v = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return err("invalid digit found in string");
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 255) {
            too_large = true;
            v = 256;  // keeps checking the remaining characters for a bad digit
        }
    }
    if (too_large) return err("number too large to fit in target type");
    return static_cast<uint8_t>(v);
}

Result<uint8_t> parse_index(std::string_view text, uint8_t highest, std::string_view range_error) {
    auto v = parse_u8(text);
    if (!v) return v;
    if (*v < 1 || *v > highest) return err(std::string(range_error));
    return v;
}

}  // namespace tavik::gpio
