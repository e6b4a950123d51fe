#pragma once
// Hexadecimal text of bytes, two digits a byte, and the value of a digit read
// back: meter and bus frames in logs (upper case), digests and payloads (lower
// case), keys, addresses and bytes typed by a user.
#include <array>
#include <cstddef>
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

namespace hex_detail {
constexpr std::array<std::int8_t, 256> make_digit_values() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}
inline constexpr auto kDigitValues = make_digit_values();
}  // namespace hex_detail

// The value of one digit of either case, or -1 for any other character.
// A table look-up, inline: the JSON text reader calls it for every digit of a
// \u escape.
constexpr int hex_digit_value(char c) { return hex_detail::kDigitValues[static_cast<unsigned char>(c)]; }

}  // namespace tavik
