#pragma once
// One byte as two uppercase hexadecimal digits, shared by the meter record
// decoder and the DALI memory-bank values.
#include <cstdint>
#include <string>

namespace tavik {
inline std::string hex_byte(std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[byte >> 4], kDigits[byte & 0x0F]};
}
}  // namespace tavik
