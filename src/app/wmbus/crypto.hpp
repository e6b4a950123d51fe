#pragma once
// From a parsed telegram and its meter's key to the plain application payload
// (CI field onwards): link-layer AES-128-CTR, security mode 5 (AES-128-CBC)
// and security mode 7 (AES-128-CBC with keys derived by AES-CMAC, checked by
// the telegram's MAC). The ciphers are OpenSSL's. A key either decrypts and
// verifies or the telegram is refused as wrongKey: nothing unverified passes.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "wmbus/telegram.hpp"

namespace tavik::wmbus {

using Key = std::array<uint8_t, 16>;

// Blanks, '-' and ':' between the 32 hexadecimal digits are allowed.
Result<Key, ReadProblem> wmbus_parse_key(std::optional<std::string_view> text);

Result<Bytes, ReadProblem> wmbus_decrypt(const ParsedTelegram& parsed, std::span<const uint8_t> telegram,
                                         std::optional<std::string_view> key_text);

Key wmbus_derive_key(const Key& key, std::span<const uint8_t, 4> mcr, std::span<const uint8_t, 4> id_bytes,
                     uint8_t constant);

// The primitives, for the tests with published vectors.
std::array<uint8_t, 16> aes_cmac(const Key& key, std::span<const uint8_t> data);
void aes_cbc_decrypt(const Key& key, const std::array<uint8_t, 16>& iv, std::span<uint8_t> data);
void aes_ctr_crypt(const Key& key, const std::array<uint8_t, 16>& iv, std::span<uint8_t> data);

}  // namespace tavik::wmbus
