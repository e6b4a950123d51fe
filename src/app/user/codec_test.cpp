#include "foundation/base64.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "user/codec.hpp"

#include <gtest/gtest.h>

#include "test_support/hex.hpp"

namespace tavik {
namespace {

using test_support::hex_string;

// RFC 4648 section 10 vectors, in both base64 and base32 form.
TEST(Codec, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* b64;
        const char* b32;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "MY"},
        {"fo", "Zm8=", "MZXQ"},
        {"foo", "Zm9v", "MZXW6"},
        {"foob", "Zm9vYg==", "MZXW6YQ"},
        {"fooba", "Zm9vYmE=", "MZXW6YTB"},
        {"foobar", "Zm9vYmFy", "MZXW6YTBOI"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.b64);
        auto d = base64_decode(c.b64);
        ASSERT_TRUE(d.ok()) << c.b64;
        EXPECT_EQ(*d, c.plain);
        EXPECT_EQ(base32_encode_nopad(c.plain), c.b32);
        auto d32 = base32_decode_nopad(c.b32);
        ASSERT_TRUE(d32.ok()) << c.b32;
        EXPECT_EQ(*d32, c.plain);
    }
}

TEST(Codec, Base64RejectsNonCanonicalInput) {
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9"}) {
        EXPECT_FALSE(base64_decode(bad).ok()) << bad;
    }
}

TEST(Codec, Base32RejectsPaddingLowerCaseAndImpossibleLengths) {
    for (const char* bad : {"MY======", "my", "MZXW6YQ=", "M", "MZX", "MZXW6Y", "MZ1"}) {
        EXPECT_FALSE(base32_decode_nopad(bad).ok()) << bad;
    }
}

TEST(Codec, UrlSafeBase64OfATokenIs43Characters) {
    const std::string bytes(32, '\xfb');
    const std::string token = base64url_encode_nopad(bytes);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(token.substr(0, 4), "-_v7");
}

// Digests cross-checked with `openssl dgst` and `openssl kdf`.
TEST(Codec, DigestsMatchOpenSslCommandLine) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_encode(hmac_sha1("key", "hello"), HexCase::Lower), "b34ceac4516ff23a143e61d79d0fa7a4fbe5f266");
    const std::string salt = hex_string("000102030405060708090a0b0c0d0e0f");
    auto k8 = pbkdf2_sha256("correct-horse", salt, 8, 32);
    ASSERT_TRUE(k8.ok());
    EXPECT_EQ(base64_encode(*k8), "KKRb1zlO7NMZh1jAkUMQJMcWkg2HfdMY2Jzgo0EO8e8=");
    auto k1 = pbkdf2_sha256("correct-horse", salt, 1, 32);
    ASSERT_TRUE(k1.ok());
    EXPECT_EQ(base64_encode(*k1), "qR2pRNYp/rhaBzW4O9/IpFjlKSvC6m6EiQOooincpDY=");
    EXPECT_FALSE(pbkdf2_sha256("x", salt, 0, 32).ok());
}

TEST(Codec, Utf8) {
    EXPECT_EQ(utf8_length("\xc3\xa9t\xc3\xa9"), 3u);
}

TEST(Codec, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace tavik
