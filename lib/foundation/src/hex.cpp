#include "foundation/hex.hpp"

namespace tavik {

void hex_append(std::string& out, std::uint8_t byte, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

std::string hex_byte(std::uint8_t byte) {
    std::string out;
    hex_append(out, byte);
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) hex_append(out, b, letters);
    return out;
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) hex_append(out, static_cast<std::uint8_t>(c), letters);
    return out;
}

std::string hex_join(std::span<const std::uint8_t> bytes, std::string_view separator) {
    std::string out;
    out.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += separator;
        hex_append(out, bytes[i]);
    }
    return out;
}

std::string hex_list(std::span<const std::uint8_t> bytes) { return "[" + hex_join(bytes, ", ") + "]"; }

}  // namespace tavik
