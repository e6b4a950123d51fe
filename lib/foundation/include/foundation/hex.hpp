#pragma once
// Hexadecimal text of bytes, two digits a byte, and the value of a digit read
// back: meter and bus frames in logs (upper case), digests and payloads (lower
// case), keys, addresses and bytes typed by a user.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavik {

enum class HexCase { Upper, Lower };

// Appends the byte's two digits.
void hex_append(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Upper);
// One byte as two upper-case digits ("0A").
std::string hex_byte(std::uint8_t byte);
// Every byte as two digits, nothing between them.
std::string hex_encode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Upper);
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::Upper);
// Upper-case pairs with the separator between them: "68 1F 1F" for " ".
std::string hex_join(std::span<const std::uint8_t> bytes, std::string_view separator);
// The bytes as a list for logs: "[68, 1F, 1F]".
std::string hex_list(std::span<const std::uint8_t> bytes);

// The value of one digit of either case, or -1 for any other character.
int hex_digit_value(char c);

}  // namespace tavik
