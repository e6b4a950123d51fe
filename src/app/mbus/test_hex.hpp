#pragma once
// Test bytes are written as hex text ("10 40 FD 3D 16", test_support::hex);
// frames are wrapped here, independently of the codec under test.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/hex.hpp"

namespace tavik::mbus::test {

using test_support::hex;

// A long RSP_UD frame around user data (CI field onwards).
inline std::vector<uint8_t> rsp_ud(uint8_t address, const std::vector<uint8_t>& user) {
    std::vector<uint8_t> f = {0x68, static_cast<uint8_t>(user.size() + 2), static_cast<uint8_t>(user.size() + 2),
                              0x68, 0x08, address};
    f.insert(f.end(), user.begin(), user.end());
    unsigned sum = 0x08 + address;
    for (uint8_t b : user) sum += b;
    f.push_back(static_cast<uint8_t>(sum & 0xFF));
    f.push_back(0x16);
    return f;
}

// A long header (CI 0x72) for the identification number "12345678", a
// three-letter manufacturer, version and medium; no encryption.
inline std::vector<uint8_t> long_header(std::string_view id, std::string_view man, uint8_t version, uint8_t medium) {
    auto digit = [&](int i) { return static_cast<uint8_t>(id[static_cast<std::size_t>(i)] - '0'); };
    const unsigned m = ((man[0] - 64u) << 10) | ((man[1] - 64u) << 5) | (man[2] - 64u);
    return {0x72,
            static_cast<uint8_t>(digit(6) << 4 | digit(7)),
            static_cast<uint8_t>(digit(4) << 4 | digit(5)),
            static_cast<uint8_t>(digit(2) << 4 | digit(3)),
            static_cast<uint8_t>(digit(0) << 4 | digit(1)),
            static_cast<uint8_t>(m & 0xFF),
            static_cast<uint8_t>(m >> 8),
            version,
            medium,
            0x01,
            0x00,
            0x00,
            0x00};
}

inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace tavik::mbus::test
