/*
 * Tests the user store against real files in a temporary directory: reading both file formats,
 * verifying passwords, and the exact bytes written back. Most accounts are built in memory or
 * loaded from literal text, then driven through verify_password, whose side effects (a replaced
 * hash, a dropped legacy digest, a rewritten file) are checked in memory and on disk. Known salts
 * and hashes stand in for hash_password, whose output cannot be predicted. Within a test the order
 * of logins matters, because a successful login can change the account that the next one meets.
 */
#include "user/user_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/file_util.hpp"
#include "test_support/temp_dir.hpp"
#include "user/codec.hpp"

namespace tavik {
namespace {

using test_support::TempDir;

// Salt 00..0f, PBKDF2-HMAC-SHA256 of "correct-horse", from `openssl kdf`.
constexpr const char* kSalt = "AAECAwQFBgcICQoLDA0ODw==";
// Same password and salt as kHash1, but at 8 iterations instead of 1, so an account's iteration
// count must match the constant it is given.
constexpr const char* kHash8 = "KKRb1zlO7NMZh1jAkUMQJMcWkg2HfdMY2Jzgo0EO8e8=";
constexpr const char* kHash1 = "qR2pRNYp/rhaBzW4O9/IpFjlKSvC6m6EiQOooincpDY=";

// Leaves role, enabled and the legacy digest absent, so the account counts as an enabled admin
// whose only credential is the PBKDF2 hash.
StoredUser pbkdf2_user(const std::string& name, uint32_t iterations, const char* hash) {
    StoredUser u;
    u.id = "u-" + name;
    u.username = name;
    u.password_hash = PasswordHash{"pbkdf2-hmac-sha256", iterations, kSalt, hash};
    return u;
}

// Every call writes the same users.json, so a second call with one TempDir replaces the earlier
// text. The loaded store keeps that path, and later upgrades are saved there. A failed write is
// only recorded; loading still goes on and may then fail in turn.
Result<UserStore> load_text(const TempDir& dir, const std::string& text) {
    const std::string path = dir.file("users.json");
    EXPECT_TRUE(write_file_atomic(path, text).ok());
    return load_user_file(path);
}

// Follows one legacy account from the old map format through its first successful login to the
// file that login leaves behind.
TEST(UserFile, LegacyMapConvertsOnFirstLogin) {
    TempDir dir;
    // SHA-256("admin:secret-pass") from `openssl dgst`.
    auto store = load_text(dir, R"({"admin":{"password":"d531e62bb144de217823ee587a0ace03075545fe5e901734109dfad2ae05f3be","name":"Boss"}})");
    ASSERT_TRUE(store.ok()) << store.error();
    const StoredUser* u = store->find("admin");
    ASSERT_NE(u, nullptr);
    // First 16 hex digits of SHA-256("admin").
    EXPECT_EQ(u->id, "u-8c6976e5b5410415");
    // An empty optional never equals a value, so these checks also prove that the conversion
    // stores the role and enabled flag explicitly instead of leaving them to the defaults.
    EXPECT_EQ(u->role, "admin");
    EXPECT_EQ(u->enabled, true);
    EXPECT_EQ(u->name, "Boss");
    EXPECT_FALSE(u->password_hash.has_value());

    // The failed attempt comes first: the login after it succeeds only if a wrong password leaves
    // the legacy digest usable.
    EXPECT_EQ(store->verify_password("admin", "wrong"), VerifyOutcome::WrongPassword);
    EXPECT_EQ(store->verify_password("admin", "secret-pass"), VerifyOutcome::Ok);
    // Looked up again because verify_password may change the account. The login must have swapped
    // the digest for a PBKDF2 hash.
    u = store->find("admin");
    ASSERT_TRUE(u->password_hash.has_value());
    EXPECT_EQ(u->password_hash->iterations, 8u);
    EXPECT_FALSE(u->legacy_sha256.has_value());

    // Loading a second store from disk shows that the upgrade was saved, not only made in memory,
    // and that the id survives the change of format.
    auto reloaded = load_user_file(dir.file("users.json"));
    ASSERT_TRUE(reloaded.ok());
    const StoredUser* r = reloaded->find("admin");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, "u-8c6976e5b5410415");
    EXPECT_FALSE(r->legacy_sha256.has_value());
    EXPECT_EQ(reloaded->verify_password("admin", "secret-pass"), VerifyOutcome::Ok);

    struct stat st{};
    ASSERT_EQ(::stat(dir.file("users.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The digest is the one for the right password, in uppercase. It is still refused, so neither
// loading nor comparing may fold its case.
TEST(UserFile, UppercaseLegacyDigestNeverMatches) {
    TempDir dir;
    auto store = load_text(dir, R"({"admin":{"password":"D531E62BB144DE217823EE587A0ACE03075545FE5E901734109DFAD2AE05F3BE"}})");
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->verify_password("admin", "secret-pass"), VerifyOutcome::WrongPassword);
}

// An account at 1 iteration is rehashed on login, while one already at 8 keeps its hash.
TEST(UserFile, WeakHashIsUpgradedAndStrongOnesLeftAlone) {
    TempDir dir;
    const std::string path = dir.file("users.json");
    UserStore store({pbkdf2_user("a", 1, kHash1), pbkdf2_user("b", 8, kHash8)}, path);
    ASSERT_TRUE(store.save_user_file().ok());
    // Taken after the first save, so any later difference in the file comes from a login.
    const std::string before = *read_file(path);

    // Account b goes first: once a has been upgraded the file differs from the snapshot anyway,
    // and an unwanted change for b would go unnoticed.
    EXPECT_EQ(store.verify_password("b", "correct-horse"), VerifyOutcome::Ok);
    EXPECT_EQ(*read_file(path), before);
    EXPECT_EQ(store.find("b")->password_hash->hash, kHash8);

    EXPECT_EQ(store.verify_password("a", "correct-horse"), VerifyOutcome::Ok);
    EXPECT_EQ(store.find("a")->password_hash->iterations, 8u);
    EXPECT_NE(store.find("a")->password_hash->hash, kHash1);
    EXPECT_NE(*read_file(path), before);
    // This login runs against the new hash, proving that it was made from the password just given.
    // The next one, a letter short, proves that the new hash still refuses others.
    EXPECT_EQ(store.verify_password("a", "correct-horse"), VerifyOutcome::Ok);
    EXPECT_EQ(store.verify_password("a", "correct-hors"), VerifyOutcome::WrongPassword);
}

TEST(UserFile, VerifyOrderAndFallbacks) {
    TempDir dir;
    StoredUser off = pbkdf2_user("off", 8, kHash8);
    off.enabled = false;
    StoredUser both = pbkdf2_user("both", 8, kHash8);
    // The digest covers the username as well as the password, joined by a colon, so the same
    // password gives a different digest for each account.
    both.legacy_sha256 = sha256_hex("both:old-password");
    // This hash cannot be decoded. That must count as a mismatch and let the legacy digest decide,
    // not end the check.
    StoredUser broken = pbkdf2_user("broken", 8, "not base64!");
    broken.legacy_sha256 = sha256_hex("broken:old-password");
    StoredUser other_algo = pbkdf2_user("argon", 8, kHash8);
    // The salt and hash fit the password, so only the unknown algorithm name can cause the refusal
    // expected below.
    other_algo.password_hash->algo = "argon2";
    StoredUser null_enabled = pbkdf2_user("plain", 8, kHash8);
    UserStore store({off, both, broken, other_algo, null_enabled}, dir.file("u.json"));

    EXPECT_EQ(store.verify_password("nobody", "x"), VerifyOutcome::UnknownUser);
    // Disabled is answered before any password check, right password or not.
    EXPECT_EQ(store.verify_password("off", "correct-horse"), VerifyOutcome::Disabled);
    EXPECT_EQ(store.verify_password("off", "wrong"), VerifyOutcome::Disabled);
    EXPECT_EQ(store.verify_password("plain", "correct-horse"), VerifyOutcome::Ok);
    // An account with a hash and a legacy digest accepts either password.
    EXPECT_EQ(store.verify_password("both", "correct-horse"), VerifyOutcome::Ok);
    // The login by hash just before must have kept the legacy digest, or this one would fail.
    // Logging in with the old password then removes it, so swapping the two would test something
    // else.
    EXPECT_EQ(store.verify_password("both", "old-password"), VerifyOutcome::Ok);
    EXPECT_FALSE(store.find("both")->legacy_sha256.has_value());
    EXPECT_EQ(store.verify_password("broken", "old-password"), VerifyOutcome::Ok);
    EXPECT_EQ(store.verify_password("argon", "correct-horse"), VerifyOutcome::WrongPassword);
}

// An unknown username and an account without a role get different answers: "user" for the first,
// "admin" for the second.
TEST(UserFile, LookupsAndDefaults) {
    StoredUser norole;
    norole.id = "u-1";
    norole.username = "norole";
    StoredUser user = norole;
    user.id = "u-2";
    user.username = "usr";
    user.role = "user";
    user.dashboards = DashboardMap{{"d1", "read"}};
    // Passed in reverse order on purpose; the constructor's sort is checked at the end. Lookups
    // need no file, so the path need not exist.
    UserStore store({user, norole}, "/nonexistent/u.json");
    EXPECT_EQ(store.user_role_of("ghost"), "user");
    EXPECT_EQ(store.user_role_of("norole"), "admin");
    EXPECT_EQ(store.user_role_of("usr"), "user");
    EXPECT_FALSE(store.user_id_of("ghost").has_value());
    EXPECT_EQ(store.user_dashboards_of("usr").at("d1"), "read");
    EXPECT_TRUE(store.user_dashboards_of("norole").empty());
    EXPECT_TRUE(role_is_admin("admin"));
    EXPECT_FALSE(role_is_admin("Admin"));
    EXPECT_EQ(store.users().front().username, "norole");
}

TEST(UserFile, PasswordLengthCountsCharactersNotBytes) {
    // Ten two-byte UTF-8 characters, 20 bytes in all: exactly the minimum length.
    EXPECT_TRUE(check_password_length("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "x").ok());
    EXPECT_TRUE(check_password_length("0123456789", "x").ok());
    // Nine characters, one below the minimum. The username serves only to word the message.
    auto short_pw = check_password_length("012345678", "bob");
    ASSERT_FALSE(short_pw.ok());
    EXPECT_EQ(short_pw.error(), "password for user bob must be at least 10 characters");
}

TEST(UserFile, HashPasswordShape) {
    auto h = hash_password("0123456789");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->hash.algo, "pbkdf2-hmac-sha256");
    EXPECT_EQ(h->hash.iterations, 8u);
    // Padded base64 turns every 3 bytes, or a part of 3, into 4 characters: a 16-byte salt gives 6
    // groups, or 24, and a 32-byte hash gives 11 groups, or 44.
    EXPECT_EQ(h->hash.salt.size(), 24u);
    EXPECT_EQ(h->hash.hash.size(), 44u);
    EXPECT_FALSE(h->updated_at.empty());
}

TEST(UserFile, WritesFixedFormat) {
    StoredUser a;
    a.id = "u-0000000000000001";
    a.username = "alice";
    a.role = "user";
    // Empty, not absent: it must be written as {}, while Bob's absent map leaves the key out
    // altogether. Other absent fields are written as null.
    a.dashboards = DashboardMap{};
    a.password_hash = PasswordHash{"pbkdf2-hmac-sha256", 8, kSalt, kHash8};
    a.totp = Totp{true, std::string("JBFHX9CSUMMI2IFV"), std::nullopt, std::nullopt};
    StoredUser b;
    b.id = "u-2";
    b.username = "Bob";
    // Bob comes first although passed second, because usernames sort by byte value and uppercase
    // letters precede lowercase ones.
    const std::string expected = R"({
  "version": 2,
  "users": [
    {
      "id": "u-2",
      "username": "Bob",
      "name": null,
      "role": null,
      "enabled": null,
      "oneTimePassword": null,
      "createdAt": null,
      "passwordUpdatedAt": null,
      "passwordHash": null,
      "legacySha256": null,
      "totp": null
    },
    {
      "id": "u-0000000000000001",
      "username": "alice",
      "name": null,
      "role": "user",
      "enabled": null,
      "oneTimePassword": null,
      "createdAt": null,
      "passwordUpdatedAt": null,
      "passwordHash": {
        "algo": "pbkdf2-hmac-sha256",
        "iterations": 8,
        "salt": "AAECAwQFBgcICQoLDA0ODw==",
        "hash": "KKRb1zlO7NMZh1jAkUMQJMcWkg2HfdMY2Jzgo0EO8e8="
      },
      "legacySha256": null,
      "totp": {
        "enabled": true,
        "secretBase32": "JBFHX9CSUMMI2IFV",
        "skew": null,
        "recoveryCodesSha256": null
      },
      "dashboards": {}
    }
  ]
})";
    TempDir dir;
    UserStore store({a, b}, dir.file("users.json"));
    ASSERT_TRUE(store.save_user_file().ok());
    EXPECT_EQ(*read_file(dir.file("users.json")), expected);
    // Reading it back gives the same file.
    auto again = load_user_file(dir.file("users.json"));
    ASSERT_TRUE(again.ok());
    // Nulls must come back as absent and the empty dashboards map as present, or the second text
    // would differ.
    EXPECT_EQ(serialize_user_file(again->users()), expected);
}

TEST(UserFile, ReadingRules) {
    TempDir dir;
    // Any numeric version selects the current reader, even 7. A null field reads as absent, an
    // unknown key is ignored, and writing the list gives version 2 again.
    auto v7 = load_text(dir, R"({"version":7,"users":[{"id":"x","username":"z","enabled":null,"extra":1},{"id":"y","username":"z"}]})");
    ASSERT_TRUE(v7.ok()) << v7.error();
    // Both accounts stay; the index points to the later one.
    EXPECT_EQ(v7->users().size(), 2u);
    EXPECT_EQ(v7->user_id_of("z"), "y");
    EXPECT_NE(serialize_user_file(v7->users()).find("\"version\": 2"), std::string::npos);

    struct Case {
        const char* text;
        const char* message;
    };
    // The messages are compared whole, position included. In the first case the column is that of
    // the brace closing the incomplete user: 13 characters up to the comma, 9 for the users key
    // and bracket, 10 for the object, hence 32.
    const Case bad[] = {
        // A numeric version marks the current format: its reader's message is reported.
        {R"({"version":2,"users":[{"id":"x"}]})", "missing field `username` at line 1 column 32"},
        {R"({"version":2,"users":[{"id":"x","username":"y","passwordHash":{"algo":"a","iterations":8,"salt":"s"}}]})",
         "missing field `hash` at line 1 column 100"},
        // Without one, the legacy reader's.
        {R"({"version":{"name":"x"}})", "missing field `password` at line 1 column 23"},
        {R"({"admin":{"name":"x"}})", "missing field `password` at line 1 column 21"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
    };
    for (const auto& c : bad) {
        auto r = load_text(dir, c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.message);
    }
    // An absent file is an error, not an empty store.
    auto missing = load_user_file(dir.file("absent.json"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to read users file " + dir.file("absent.json") + ": No such file or directory (os error 2)");
}

// The public view fills in the defaults (ann's absent role shows as admin, her absent enabled flag
// as true) and carries no password hash or TOTP secret, only whether TOTP is on.
TEST(UserFile, PublicView) {
    StoredUser a = pbkdf2_user("ann", 8, kHash8);
    a.totp = Totp{true, std::string("AAAA"), 1u, std::nullopt};
    a.one_time_password = true;
    StoredUser b;
    b.id = "u-b";
    b.username = "ben";
    b.enabled = false;
    b.role = "user";
    b.dashboards = DashboardMap{{"d1", "write"}};
    UserStore store({b, a}, "/nonexistent");
    EXPECT_EQ(public_users_text(store.public_users()),
              R"({"version":2,"users":[{"id":"u-ann","username":"ann","name":null,"role":"admin","enabled":true,)"
              R"("oneTimePassword":true,"createdAt":null,"passwordUpdatedAt":null,"totpEnabled":true},)"
              R"({"id":"u-b","username":"ben","name":null,"role":"user","enabled":false,"oneTimePassword":false,)"
              R"("createdAt":null,"passwordUpdatedAt":null,"totpEnabled":false,"dashboards":{"d1":"write"}}]})");
}

}  // namespace
}  // namespace tavik
