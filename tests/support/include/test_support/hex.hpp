#pragma once
// Bytes written by hand as hex text ("01 03 00 6B"), and bytes shown as hex.
// Written here, independently of the program's own codecs, so that a codec's
// fault cannot confirm itself in its own test.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::test_support {

// Pairs of hex digits in either case; white space between pairs is ignored.
// Any other character or a lone digit throws std::invalid_argument, so a typo
// in a test vector fails loudly instead of shifting every byte after it.
std::vector<std::uint8_t> hex(std::string_view text);
// The same bytes in a std::string.
std::string hex_string(std::string_view text);

enum class HexCase { upper, lower };

// "01 03 6B" by default; to_hex(bytes, "", HexCase::lower) gives "01036b".
std::string to_hex(std::span<const std::uint8_t> bytes, std::string_view separator = " ",
                   HexCase letters = HexCase::upper);
std::string to_hex(std::string_view bytes, std::string_view separator = " ", HexCase letters = HexCase::upper);

}  // namespace tavik::test_support
