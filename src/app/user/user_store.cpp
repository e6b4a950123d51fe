#include "user/user_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/file_util.hpp"
#include "foundation/base64.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "user/codec.hpp"
#include "user/user_file_reader.hpp"
#include "user/user_records.hpp"

namespace tavik {

namespace {

void sort_by_username(std::vector<StoredUser>& users) {
    std::stable_sort(users.begin(), users.end(),
                     [](const StoredUser& a, const StoredUser& b) { return a.username < b.username; });
}

template <class J>
J opt_text(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
J dashboards_value(const DashboardMap& map) {
    J out = J::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

template <class J>
J public_user_json(const PublicUser& u) {
    J o = J::object();
    o["id"] = u.id;
    o["username"] = u.username;
    o["name"] = opt_text<J>(u.name);
    o["role"] = u.role;
    o["enabled"] = u.enabled;
    o["oneTimePassword"] = u.one_time_password;
    o["createdAt"] = opt_text<J>(u.created_at);
    o["passwordUpdatedAt"] = opt_text<J>(u.password_updated_at);
    o["totpEnabled"] = u.totp_enabled;
    if (u.dashboards) o["dashboards"] = dashboards_value<J>(*u.dashboards);
    return o;
}

template <class J>
J public_users_json(const std::vector<PublicUser>& users) {
    J out = J::object();
    out["version"] = 2;
    J list = J::array();
    for (const auto& u : users) list.push_back(public_user_json<J>(u));
    out["users"] = std::move(list);
    return out;
}

}  // namespace

Result<NewPasswordHash> hash_password(std::string_view password) {
    auto salt = random_bytes(16);
    if (!salt) return err(salt.error());
    auto key = pbkdf2_sha256(password, *salt, kPbkdf2Iterations, 32);
    if (!key) return err(key.error());
    NewPasswordHash out;
    out.hash.algo = std::string(kPbkdf2Algo);
    out.hash.iterations = kPbkdf2Iterations;
    out.hash.salt = base64_encode(*salt);
    out.hash.hash = base64_encode(*key);
    out.updated_at = now_rfc3339();
    return out;
}

Status check_password_length(std::string_view password, std::string_view username) {
    if (utf8_length(password) < kPasswordMinChars) {
        return err(fmt::format("password for user {} must be at least 10 characters", username));
    }
    return {};
}

bool role_is_admin(std::string_view role) { return role == "admin"; }

StoredUser migrate_legacy_user(const std::string& username, const LegacyUserData& data) {
    StoredUser u;
    // The id is the first 8 bytes of SHA-256(username), so a converted file gives
    // every account the same id on every start until it is saved.
    u.id = "u-" + hex_encode(sha256(username).substr(0, 8), HexCase::Lower);
    u.username = username;
    u.name = data.name;
    u.one_time_password = data.one_time_password;
    u.legacy_sha256 = data.password;
    u.role = "admin";
    u.enabled = true;
    return u;
}

UsernameIndex build_username_index(const std::vector<StoredUser>& users) {
    UsernameIndex index;
    for (size_t i = 0; i < users.size(); ++i) index[users[i].username] = i;
    return index;
}

UserStore::UserStore(std::vector<StoredUser> users, std::string path) : path_(std::move(path)) {
    replace_users(std::move(users));
}

void UserStore::replace_users(std::vector<StoredUser> users) {
    sort_by_username(users);
    users_ = std::move(users);
    index_ = build_username_index(users_);
}

const StoredUser* UserStore::find(std::string_view username) const {
    auto it = index_.find(username);
    return it == index_.end() ? nullptr : &users_[it->second];
}

StoredUser* UserStore::find_mut(std::string_view username) {
    auto it = index_.find(username);
    return it == index_.end() ? nullptr : &users_[it->second];
}

const StoredUser* UserStore::find_by_id(std::string_view id) const {
    for (const auto& u : users_) {
        if (u.id == id) return &u;
    }
    return nullptr;
}

std::optional<std::string> UserStore::user_id_of(std::string_view username) const {
    const StoredUser* u = find(username);
    if (!u) return std::nullopt;
    return u->id;
}

std::string UserStore::user_role_of(std::string_view username) const {
    const StoredUser* u = find(username);
    if (!u) return "user";
    return u->effective_role();
}

DashboardMap UserStore::user_dashboards_of(std::string_view username) const {
    const StoredUser* u = find(username);
    if (!u || !u->dashboards) return {};
    return *u->dashboards;
}

VerifyOutcome UserStore::verify_password(std::string_view username, std::string_view password) {
    StoredUser* u = find_mut(username);
    if (!u) return VerifyOutcome::UnknownUser;
    if (!u->is_enabled()) return VerifyOutcome::Disabled;

    auto upgrade = [&](bool drop_legacy) {
        auto fresh = hash_password(password);
        if (!fresh) return;  // the login still succeeds; the old form stays
        u->password_hash = std::move(fresh->hash);
        u->password_updated_at = std::move(fresh->updated_at);
        if (drop_legacy) u->legacy_sha256.reset();
        if (auto saved = save_user_file(); !saved) {
            console_err(fmt::format("[user] failed to persist user file: {}\n", saved.error()));
        }
    };

    if (u->password_hash && u->password_hash->algo == kPbkdf2Algo) {
        const PasswordHash& h = *u->password_hash;
        auto salt = base64_decode(h.salt);
        auto stored = salt ? base64_decode(h.hash) : Result<std::string>(err(salt.error()));
        if (!stored) {
            console_err(fmt::format("[user] failed to verify PBKDF2: {}\n", stored.error()));
        } else if (stored->size() == 32) {
            auto derived = pbkdf2_sha256(password, *salt, h.iterations, 32);
            if (derived && constant_time_equal(*derived, *stored)) {
                if (h.iterations < kPbkdf2Iterations) upgrade(false);
                return VerifyOutcome::Ok;
            }
        }
    }

    if (u->legacy_sha256) {
        const std::string digest = sha256_hex(std::string(username) + ":" + std::string(password));
        if (constant_time_equal(digest, *u->legacy_sha256)) {
            upgrade(true);
            return VerifyOutcome::Ok;
        }
    }
    return VerifyOutcome::WrongPassword;
}

Status UserStore::save_user_file() const {
    std::vector<StoredUser> copy = users_;
    sort_by_username(copy);
    // The file holds password hashes and TOTP secrets: owner only.
    return write_file_atomic(path_, serialize_user_file(copy), 0600);
}

std::vector<PublicUser> UserStore::public_users() const {
    std::vector<PublicUser> out;
    out.reserve(users_.size());
    for (const auto& u : users_) {
        PublicUser p;
        p.id = u.id;
        p.username = u.username;
        p.name = u.name;
        p.role = u.effective_role();
        p.enabled = u.is_enabled();
        p.one_time_password = u.one_time_password.value_or(false);
        p.created_at = u.created_at;
        p.password_updated_at = u.password_updated_at;
        p.totp_enabled = u.totp && u.totp->enabled;
        p.dashboards = u.dashboards;
        out.push_back(std::move(p));
    }
    return out;
}

std::string serialize_user_file(const std::vector<StoredUser>& users) {
    return json::to_pretty(json::to_json(UserFile{2, users}));
}

std::string public_users_text(const std::vector<PublicUser>& users) {
    return json::to_compact(public_users_json<nlohmann::ordered_json>(users));
}

nlohmann::json public_users_value(const std::vector<PublicUser>& users) {
    return public_users_json<nlohmann::json>(users);
}

Result<std::vector<StoredUser>> parse_user_file(std::string_view text) {
    auto current = read_user_file_v2(text);
    if (current) return std::move(current).value();
    // A numeric "version" marks the current format, whatever else is wrong: its
    // reader's message says what (the legacy reader would only name its own record).
    if (auto value = json::parse(text); value && value->is_object()) {
        const auto version = value->find("version");
        if (version != value->end() && version->is_number()) return err(current.error());
    }
    auto legacy = read_legacy_user_map(text);
    if (!legacy) return err(legacy.error());
    std::vector<StoredUser> users;
    users.reserve(legacy->size());
    for (const auto& [name, data] : *legacy) users.push_back(migrate_legacy_user(name, data));
    return users;
}

Result<UserStore> load_user_file(const std::string& path) {
    auto text = read_regular_file(path, kUserFileMaxBytes);
    // The start ends on this failure, so the text names the file an integrator must make.
    if (!text) return err(fmt::format("Failed to read users file {}: {}", path, text.error().text));
    auto users = parse_user_file(*text);
    if (!users) return err(users.error());
    return UserStore(std::move(users).value(), path);
}

}  // namespace tavik
