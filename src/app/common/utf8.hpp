#pragma once
// UTF-8 checks shared by the reader (refuses bad text) and the writers
// (replace it). Internal to the json module.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik::json::utf8 {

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

inline bool valid(const char* s, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        if (!step(p + i, n - i, len)) return false;
        i += len;
    }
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

}  // namespace tavik::json::utf8
