#pragma once
// Small helpers shared by the two I/O cards.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gpio/line.hpp"

namespace tavik::gpio {

// The controller's three GPIO controllers, by label, and the consumer name the
// program's lines carry.
inline constexpr const char* kGpioA = "b0004040.nuc980-gpio";
inline constexpr const char* kGpioB = "b0004100.nuc980-gpio";
inline constexpr const char* kGpioC = "b0004140.nuc980-gpio";
inline constexpr const char* kConsumer = "tavik-app";

struct LineId {
    const char* chip;
    unsigned offset;
};

// Finds and requests one line; a failed search is worded with `prefix` as
// open_error_text words it.
Result<std::unique_ptr<Line>> take_line(Backend& backend, LineId id, Request how, const char* consumer,
                                        std::string_view prefix);

// The chip search's failure as the cards print it: prefix "[gpio] " or "".
std::string open_error_text(const OpenError& e, std::string_view prefix);

// A decimal 8-bit unsigned number (an optional "+" allowed), with the number
// parser's messages ("invalid digit found in string", ...).
Result<uint8_t> parse_u8(std::string_view text);
// The same, accepting only 1 to highest; range_error for any other number.
Result<uint8_t> parse_index(std::string_view text, uint8_t highest, std::string_view range_error);

}  // namespace tavik::gpio
