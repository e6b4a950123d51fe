#include "test_support/hex.hpp"

#include <stdexcept>

namespace tavik::test_support {
namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class Out>
Out parse(std::string_view text) {
    Out out;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (space(c)) {
            if (high >= 0) throw std::invalid_argument("hex: lone digit before offset " + std::to_string(i));
            continue;
        }
        const int v = digit(c);
        if (v < 0) throw std::invalid_argument("hex: not a digit at offset " + std::to_string(i));
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<typename Out::value_type>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("hex: lone digit at the end");
    return out;
}

template <class Byte>
std::string format(std::span<const Byte> bytes, std::string_view separator, HexCase letters) {
    const char* d = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.append(separator);
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> hex(std::string_view text) { return parse<std::vector<std::uint8_t>>(text); }

std::string hex_string(std::string_view text) { return parse<std::string>(text); }

std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator, HexCase letters) {
    return format(bytes, separator, letters);
}

std::string to_hex(std::string_view bytes, std::string_view separator, HexCase letters) {
    return format(std::span<const char>(bytes.data(), bytes.size()), separator, letters);
}

}  // namespace tavik::test_support
