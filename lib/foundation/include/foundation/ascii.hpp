#pragma once
// ASCII text helpers for protocol fields and small system files, where only
// ASCII letters and white space count (no locale, no Unicode spaces; the
// settings files' Unicode trim is trim_space in common/text.hpp).
#include <string>
#include <string_view>

namespace tavik {

// One of the ASCII white-space characters " \t\n\v\f\r".
bool is_ascii_space(char c);
// Without the ASCII white space " \t\n\v\f\r" at both ends.
std::string_view trim_ascii(std::string_view s);
// Without spaces and horizontal tabs at both ends: the optional white space
// around HTTP and MIME header values and their parameters.
std::string_view trim_blanks(std::string_view s);

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);
// Whether s begins with prefix, ASCII letters of either case alike.
bool istarts_with(std::string_view s, std::string_view prefix);
// A copy with the ASCII letters in lower case.
std::string ascii_lower(std::string_view s);

}  // namespace tavik
