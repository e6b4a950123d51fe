#pragma once
// Byte codecs and primitives the account and session code builds on. Thin wrappers
// over OpenSSL so that callers see plain strings and Results, never OpenSSL types.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavik {

// RFC 4648 section 6 alphabet, upper case, no padding.
std::string base32_encode_nopad(std::string_view bytes);
// Upper-case alphabet only, no padding; any other character (including "=") fails.
Result<std::string> base32_decode_nopad(std::string_view text);

std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha1(std::string_view key, std::string_view message);
// PBKDF2-HMAC-SHA256 (RFC 8018).
Result<std::string> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                  uint32_t iterations, size_t length);

// Bytes from the operating system's random generator.
Result<std::string> random_bytes(size_t count);

// Compares every byte whatever the earlier ones gave; sizes are not secret.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tavik
