#pragma once
// The number parser the two I/O cards share for the indexes in their model paths.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace tavik::gpio {

// A decimal 8-bit unsigned number (an optional "+" allowed), with the number
// parser's messages ("invalid digit found in string", ...).
Result<uint8_t> parse_u8(std::string_view text);
// The same, accepting only 1 to highest; range_error for any other number.
Result<uint8_t> parse_index(std::string_view text, uint8_t highest, std::string_view range_error);

}  // namespace tavik::gpio
