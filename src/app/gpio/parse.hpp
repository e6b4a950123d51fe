#pragma once
// Small helpers shared by the two I/O cards.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gpio/line.hpp"

namespace tavik::gpio {

// The chip search's failure as the cards print it: prefix "[gpio] " or "".
std::string open_error_text(const OpenError& e, std::string_view prefix);

// A decimal 8-bit unsigned number (an optional "+" allowed), with the number
// parser's messages ("invalid digit found in string", ...).
Result<uint8_t> parse_u8(std::string_view text);
// The same, accepting only 1 to highest; range_error for any other number.
Result<uint8_t> parse_index(std::string_view text, uint8_t highest, std::string_view range_error);

}  // namespace tavik::gpio
