#pragma once
// The one UTF-8 check of the program and its libraries: strict (no overlong
// forms, surrogates or values past U+10FFFF). The JSON reader refuses bad text
// with it, the writers replace bad sequences, and every other check of
// outside text (paths, credentials, payloads, files that must be text) is
// utf8_valid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::utf8 {

// Looks at the sequence starting at p[0] (a byte >= 0x80). Gives true and its
// length when it is one valid character; else false and the length of the
// maximal invalid subpart, which a writer replaces by one U+FFFD.
inline bool step(const unsigned char* p, std::size_t n, std::size_t& len) {
    const unsigned char c = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        len = 1;
        return false;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= n || p[k] < lo || p[k] > hi) {
            len = k;
            return false;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    len = need + 1;
    return true;
}

inline void append(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tavik::utf8

namespace tavik {
// Whether the bytes are valid UTF-8 throughout.
inline bool utf8_valid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        if (!utf8::step(p + i, s.size() - i, len)) return false;
        i += len;
    }
    return true;
}

// The characters of valid UTF-8 text: its bytes that do not continue one.
inline std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}
}  // namespace tavik
