#pragma once
// Base64 of RFC 4648: password hashes and salts, Basic credentials, mail
// bodies, WireGuard keys (standard alphabet) and session tokens (URL
// alphabet).
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tavik {

// Section 4 alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no white space, no other characters, and the
// bits under the padding zero (one text for each value).
Result<std::string> base64_decode(std::string_view text);
// Section 5 alphabet ("-" and "_"), without padding.
std::string base64url_encode_nopad(std::string_view bytes);

}  // namespace tavik
