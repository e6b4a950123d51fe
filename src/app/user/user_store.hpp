#pragma once
// The user accounts: the in-memory store the application object holds, the users
// file it is loaded from and written back to, and the password rules.
//
// The store has no lock of its own. It lives in the application object and is
// reached under that object's lock: shared for lookups, exclusive for anything that
// may change it (password verification included, since it can upgrade a hash).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tavik {

using DashboardMap = std::map<std::string, std::string>;

struct PasswordHash {
    std::string algo;
    uint32_t iterations = 0;
    std::string salt;  // standard base64
    std::string hash;  // standard base64
};

struct Totp {
    bool enabled = false;
    std::optional<std::string> secret_base32;
    std::optional<uint32_t> skew;
    std::optional<std::vector<std::string>> recovery_codes_sha256;
};

struct StoredUser {
    std::string id;
    std::string username;
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<bool> enabled;
    std::optional<bool> one_time_password;
    std::optional<std::string> created_at;
    std::optional<std::string> password_updated_at;
    std::optional<PasswordHash> password_hash;
    std::optional<std::string> legacy_sha256;
    std::optional<Totp> totp;
    std::optional<DashboardMap> dashboards;

    bool is_enabled() const { return enabled.value_or(true); }
    // An absent role counts as "admin" everywhere.
    std::string effective_role() const { return role.value_or("admin"); }
};

struct LegacyUserData {
    std::string password;  // lowercase hex SHA-256 of "username:password"
    std::optional<std::string> name;
    std::optional<bool> one_time_password;
};

enum class VerifyOutcome { Ok, UnknownUser, Disabled, WrongPassword };

struct PublicUser {
    std::string id;
    std::string username;
    std::optional<std::string> name;
    std::string role;
    bool enabled = true;
    bool one_time_password = false;
    std::optional<std::string> created_at;
    std::optional<std::string> password_updated_at;
    bool totp_enabled = false;
    std::optional<DashboardMap> dashboards;
};

// The PBKDF2 parameters of every new hash.
inline constexpr std::string_view kPbkdf2Algo = "pbkdf2-hmac-sha256";
inline constexpr uint32_t kPbkdf2Iterations = 8;
inline constexpr size_t kPasswordMinChars = 10;
// The largest users file read at start: as large as the largest body the users
// route takes, far more than any list of accounts a controller holds.
inline constexpr uint64_t kUserFileMaxBytes = 16ull * 1024 * 1024;

struct NewPasswordHash {
    PasswordHash hash;
    std::string updated_at;  // RFC 3339
};

Result<NewPasswordHash> hash_password(std::string_view password);
Status check_password_length(std::string_view password, std::string_view username);
bool role_is_admin(std::string_view role);
StoredUser migrate_legacy_user(const std::string& username, const LegacyUserData& data);

using UsernameIndex = std::map<std::string, size_t, std::less<>>;
UsernameIndex build_username_index(const std::vector<StoredUser>& users);

// Last TOTP time step accepted per account, so that one code is not accepted twice,
// and the wrong codes given since the last accepted one (the throttle).
struct TotpUse {
    std::string secret;  // SHA-256 of the decoded key the step was accepted for
    uint64_t step = 0;
    uint32_t failures = 0;
    uint64_t locked_until_ms = 0;  // monotonic ms; no code is checked before then
};

class UserStore {
public:
    UserStore() = default;
    // Sorts the list by username and builds the index.
    UserStore(std::vector<StoredUser> users, std::string path);

    const std::vector<StoredUser>& users() const { return users_; }
    const std::string& path() const { return path_; }

    const StoredUser* find(std::string_view username) const;
    // For changes of single fields; the username must not be changed through it.
    StoredUser* find_mut(std::string_view username);
    const StoredUser* find_by_id(std::string_view id) const;

    std::optional<std::string> user_id_of(std::string_view username) const;
    std::string user_role_of(std::string_view username) const;
    DashboardMap user_dashboards_of(std::string_view username) const;

    // May upgrade the stored hash and save the file (a failed save is only printed).
    VerifyOutcome verify_password(std::string_view username, std::string_view password);

    Status save_user_file() const;
    std::vector<PublicUser> public_users() const;

    // Replaces the whole list: sorts it and rebuilds the index. Nothing is saved.
    void replace_users(std::vector<StoredUser> users);

    std::map<std::string, TotpUse, std::less<>>& totp_uses() { return totp_uses_; }

private:
    std::vector<StoredUser> users_;
    UsernameIndex index_;
    std::string path_;
    std::map<std::string, TotpUse, std::less<>> totp_uses_;  // by account id
};

// Reads the users file (format version 2, or the legacy map converted). An
// unreadable file gives the operating system's error text alone.
Result<UserStore> load_user_file(const std::string& path);
// The same from text already read (the message of the last parse on failure).
Result<std::vector<StoredUser>> parse_user_file(std::string_view text);
// The users file bytes for a list: two-space indentation, no trailing newline.
std::string serialize_user_file(const std::vector<StoredUser>& users);

// PublicUsersResponse: keys in field order for the answer, and the same as a
// generic value for comparisons.
std::string public_users_text(const std::vector<PublicUser>& users);
nlohmann::json public_users_value(const std::vector<PublicUser>& users);

}  // namespace tavik
