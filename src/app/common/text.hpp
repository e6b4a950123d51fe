#pragma once
// Small text helpers for settings files and request fields: Unicode white
// space, splitting into words, lossy UTF-8 and the strict dotted IPv4 form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

// Length of the Unicode white-space character at the start of s (ASCII
// "\t\n\v\f\r " and the others Unicode lists), or 0 when there is none.
std::size_t unicode_space_at(std::string_view s);
// White space (Unicode) removed at both ends.
std::string_view trim_space(std::string_view s);
// Whether s holds any white-space character (Unicode).
bool has_space(std::string_view s);
// The words of s between runs of white space (Unicode); no empty words.
std::vector<std::string_view> split_space(std::string_view s);
// Lines of s: a line feed ends a line, a carriage return before it is
// dropped; a last line without a line feed counts, an empty tail does not.
std::vector<std::string_view> split_lines(std::string_view s);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Four decimal octets 0-255 separated by ".", no leading zero in a
// multi-digit octet, no sign, no white space, shorter than 16 characters.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
// The address as a 32-bit number, first octet most significant.
inline std::uint32_t ipv4_number(const std::array<std::uint8_t, 4>& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}
std::string ipv4_text(std::uint32_t address);
// An IPv6 address in any of the standard text forms (no zone, no brackets).
bool is_ipv6(std::string_view text);
// Unsigned decimal that fits in max: digits only, one leading "+" allowed.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace tavik
