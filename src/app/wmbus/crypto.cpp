#include "wmbus/crypto.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "foundation/ascii.hpp"
#include "foundation/hex.hpp"
#include "foundation/crc16.hpp"

namespace tavik::wmbus {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Fetched once: fetching per telegram would cost more than the cipher itself.
const EVP_CIPHER* cipher_cbc() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return c;
}
const EVP_CIPHER* cipher_ctr() {
    static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    return c;
}
EVP_MAC* mac_cmac() {
    static EVP_MAC* m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    return m;
}

// The library failing on fixed-size AES input is an impossible state.
[[noreturn]] void crypto_failed(const char* what) { throw std::runtime_error(what); }

void run_cipher(const EVP_CIPHER* cipher, bool encrypt, const Key& key, const std::array<uint8_t, 16>& iv,
                std::span<uint8_t> data) {
    if (data.empty()) return;
    if (!cipher) crypto_failed("AES cipher not available");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int out = 0;
    int tail = 0;
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), data.data(), &out, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), data.data() + out, &tail) != 1)
        crypto_failed("AES operation failed");
}

Result<Bytes, ReadProblem> finish(const ParsedTelegram& t, Bytes b) {
    if (t.has_header) {
        b[t.config_offset] &= 0x0F;
        b[t.config_offset + 1] &= 0xE0;
        if (t.encryption.kind == Encryption::Kind::Mode7)
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(t.config_offset + 2));
    }
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(t.ci_offset), b.end());
}

bool fill_check(std::span<const uint8_t> plain) { return plain.size() >= 2 && plain[0] == 0x2F && plain[1] == 0x2F; }

Result<Bytes, ReadProblem> decrypt_link_layer(const ParsedTelegram& t, std::span<const uint8_t> telegram,
                                              const Key& key, std::optional<std::string_view> key_text) {
    const std::size_t v = t.encryption.ell_ci;
    const std::size_t len = telegram.size();
    if (!(v + 1 < len && v + 7 <= len && len - (v + 7) >= 3)) return Err{ReadProblem{ReadProblem::EncryptedLength, 0}};
    std::array<uint8_t, 16> iv{};
    for (std::size_t i = 0; i < 8; ++i) iv[i] = telegram[2 + i];
    iv[8] = telegram[v + 1] & 0xED;
    for (std::size_t i = 0; i < 4; ++i) iv[9 + i] = telegram[v + 3 + i];
    Bytes plain(telegram.begin() + static_cast<std::ptrdiff_t>(v + 7), telegram.end());
    aes_ctr_crypt(key, iv, plain);
    const uint16_t carried = static_cast<uint16_t>(plain[0] | (plain[1] << 8));
    if (crc_en13757(std::span<const uint8_t>(plain).subspan(2)) != carried)
        return Err{ReadProblem::key(ReadProblem::WrongKey)};
    Bytes inner(telegram.begin(), telegram.begin() + 10);
    inner.insert(inner.end(), plain.begin() + 2, plain.end());
    inner[0] = static_cast<uint8_t>(inner.size() - 1);
    auto reparsed = wmbus_parse_telegram(inner);
    if (!reparsed) return Err{ReadProblem{ReadProblem::EncryptedLength, 0}};
    return wmbus_decrypt(*reparsed, inner, key_text);
}

}  // namespace

std::array<uint8_t, 16> aes_cmac(const Key& key, std::span<const uint8_t> data) {
    EVP_MAC* mac = mac_cmac();
    if (!mac) crypto_failed("CMAC not available");
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    char cipher_name[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
                           OSSL_PARAM_construct_end()};
    std::array<uint8_t, 16> out{};
    std::size_t out_len = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != out.size())
        crypto_failed("CMAC failed");
    return out;
}

void aes_cbc_decrypt(const Key& key, const std::array<uint8_t, 16>& iv, std::span<uint8_t> data) {
    run_cipher(cipher_cbc(), false, key, iv, data);
}

void aes_ctr_crypt(const Key& key, const std::array<uint8_t, 16>& iv, std::span<uint8_t> data) {
    // The counter sits in the IV's last byte; a telegram never has 256 blocks,
    // so the library's 128-bit increment gives the same stream.
    run_cipher(cipher_ctr(), true, key, iv, data);
}

Result<Key, ReadProblem> wmbus_parse_key(std::optional<std::string_view> text) {
    if (!text) return Err{ReadProblem::key(ReadProblem::KeyNeeded)};
    const std::string_view s = trim_ascii(*text);
    if (s.empty()) return Err{ReadProblem::key(ReadProblem::KeyNeeded)};
    Key key{};
    std::size_t digits = 0;
    for (char c : s) {
        if (c == ' ' || c == '-' || c == ':') continue;
        const int v = hex_digit_value(c);
        if (v < 0) return Err{ReadProblem::key(ReadProblem::BadKey)};
        if (digits >= 32) return Err{ReadProblem::key(ReadProblem::BadKey)};
        key[digits / 2] = static_cast<uint8_t>(digits % 2 ? key[digits / 2] | v : v << 4);
        ++digits;
    }
    if (digits != 32) return Err{ReadProblem::key(ReadProblem::BadKey)};
    return key;
}

Key wmbus_derive_key(const Key& key, std::span<const uint8_t, 4> mcr, std::span<const uint8_t, 4> id_bytes,
                     uint8_t constant) {
    std::array<uint8_t, 16> input{};
    input[0] = constant;
    for (std::size_t i = 0; i < 4; ++i) input[1 + i] = mcr[i];
    for (std::size_t i = 0; i < 4; ++i) input[5 + i] = id_bytes[i];
    for (std::size_t i = 9; i < 16; ++i) input[i] = 0x07;
    return aes_cmac(key, input);
}

Result<Bytes, ReadProblem> wmbus_decrypt(const ParsedTelegram& t, std::span<const uint8_t> telegram,
                                         std::optional<std::string_view> key_text) {
    if (t.problem) return Err{*t.problem};
    if (t.encryption.kind == Encryption::Kind::None)
        return finish(t, Bytes(telegram.begin(), telegram.end()));
    auto key = wmbus_parse_key(key_text);
    if (!key) return Err{key.error()};

    if (t.encryption.kind == Encryption::Kind::LinkLayer) return decrypt_link_layer(t, telegram, *key, key_text);

    const std::size_t len = telegram.size();
    if (t.encryption.kind == Encryption::Kind::Mode5) {
        const std::size_t s = t.payload_start;
        const std::size_t n = std::size_t{t.encryption.blocks} * 16;
        if (s > len || n > len - s) return Err{ReadProblem{ReadProblem::EncryptedLength, 0}};
        Bytes b(telegram.begin(), telegram.end());
        if (n == 0) return finish(t, std::move(b));
        std::array<uint8_t, 16> iv{};
        for (std::size_t i = 0; i < 8; ++i) iv[i] = t.address[i];
        for (std::size_t i = 8; i < 16; ++i) iv[i] = t.access_number;
        std::span<uint8_t> enc(b.data() + s, n);
        aes_cbc_decrypt(*key, iv, enc);
        if (!fill_check(enc)) return Err{ReadProblem::key(ReadProblem::WrongKey)};
        return finish(t, std::move(b));
    }

    // Mode 7.
    if (!t.afl.present || !t.has_header) return Err{ReadProblem{ReadProblem::EncryptedLength, 0}};
    const Key kmac = wmbus_derive_key(*key, t.afl.mcr, t.id_bytes, 0x01);
    Bytes mac_input;
    mac_input.reserve(5 + len - t.ci_offset);
    mac_input.push_back(t.afl.mcl);
    mac_input.insert(mac_input.end(), t.afl.mcr.begin(), t.afl.mcr.end());
    mac_input.insert(mac_input.end(), telegram.begin() + static_cast<std::ptrdiff_t>(t.ci_offset), telegram.end());
    const auto mac = aes_cmac(kmac, mac_input);
    if (CRYPTO_memcmp(t.afl.mac.data(), mac.data(), t.afl.mac.size()) != 0)
        return Err{ReadProblem::key(ReadProblem::WrongKey)};
    const std::size_t s = t.payload_start;
    const std::size_t n = std::size_t{t.encryption.blocks} * 16;
    if (s > len || n > len - s) return Err{ReadProblem{ReadProblem::EncryptedLength, 0}};
    Bytes b(telegram.begin(), telegram.end());
    if (n == 0) return finish(t, std::move(b));
    const Key kenc = wmbus_derive_key(*key, t.afl.mcr, t.id_bytes, 0x00);
    std::span<uint8_t> enc(b.data() + s, n);
    aes_cbc_decrypt(kenc, std::array<uint8_t, 16>{}, enc);
    if (!fill_check(enc)) return Err{ReadProblem::key(ReadProblem::WrongKey)};
    return finish(t, std::move(b));
}

}  // namespace tavik::wmbus
