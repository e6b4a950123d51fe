/*
 * Turns a submitted user list into stored accounts. An administrator's request is first worked out
 * in full on copies, and only a plan without a refusal is put in the store, saved, and followed by
 * the ending of sessions. A refusal therefore needs no undo, while a failed save puts back the
 * list kept beforehand. Other callers reach just their own record. The handlers hold the
 * application lock around all this, shared to list and exclusive to change, and the session store
 * takes its own lock inside it.
 */
#include "auth/users_api.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "audit_log/audit_log.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "foundation/hex.hpp"
#include "model_api/json_diff.hpp"
#include "user/codec.hpp"

namespace tavik {
namespace {

// Makes request text fit for a message: JSON escaping keeps a line break from splitting the
// console line, and the replace handler substitutes invalid UTF-8 where dump() would otherwise
// throw.
std::string quoted(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Eight random bytes give 16 hex digits, so an id is 18 characters long with its prefix. A failing
// random source refuses the whole update.
Result<std::string> new_user_id() {
    auto bytes = random_bytes(8);
    if (!bytes) return err(bytes.error());
    return "u-" + hex_encode(*bytes, HexCase::Lower);
}

// The outcome of planning, not yet applied. The set names a user once even when several reasons
// apply, such as a new password and a disabled account.
struct Planned {
    std::vector<StoredUser> users;
    std::set<std::string> revoke;  // usernames whose sessions end with this update
};

// Builds the complete next account list from the request and the current store without changing
// the store. The first bad entry ends the planning with its message, so an update is never applied
// in part.
Result<Planned> plan_admin_update(const UserStore& store, const IncomingUsersRequest& body) {
    if (body.version && *body.version != 2) return err(fmt::format("unsupported user version {}", *body.version));
    Planned plan;
    std::set<std::string> usernames;
    std::set<std::string> ids;
    for (const IncomingUser& entry : body.users) {
        if (!usernames.insert(entry.username).second) return err(fmt::format("duplicate username {}", entry.username));
        StoredUser account;
        if (entry.id) {
            // One account per id: two entries for one id would leave one login
            // able to reach another account's hash and TOTP secret.
            if (!ids.insert(*entry.id).second) return err(fmt::format("duplicate user id {}", *entry.id));
            // The stored account is the starting point, so whatever the request cannot carry or
            // leaves out, such as the password hash or the TOTP record, stays as it was.
            const StoredUser* current = store.find_by_id(*entry.id);
            if (!current) return err(fmt::format("user id not found: {}", *entry.id));
            account = *current;
            // Sessions are kept by username, so a rename has to end those under the old name:
            // renaming "ann" to "bob" puts "ann" in the set.
            if (account.username != entry.username) plan.revoke.insert(account.username);
        } else {
            if (!entry.password) return err(fmt::format("new user {} must include password", entry.username));
            auto id = new_user_id();
            if (!id) return err(id.error());
            account.id = std::move(id).value();
            account.name = entry.name ? *entry.name : entry.username;
            account.role = "admin";
            account.created_at = now_rfc3339();
            account.enabled = true;
            account.one_time_password = false;
            // No session from an earlier account of this name may carry over.
            plan.revoke.insert(entry.username);
        }
        account.username = entry.username;
        // Name, role, enabled and one_time_password are settled in the same order: the value sent,
        // else the stored one, else a default.
        if (entry.name) {
            account.name = entry.name;
        } else if (!account.name) {
            account.name = entry.username;
        }
        if (entry.role) {
            if (*entry.role != "admin" && *entry.role != "user") {
                return err(fmt::format("role for user {} must be admin or user", entry.username));
            }
            account.role = entry.role;
        } else if (!account.role) {
            account.role = "admin";
        }
        if (entry.dashboards) {
            for (const auto& [id, access] : *entry.dashboards) {
                if (id.empty() || id.find('/') != std::string::npos) {
                    return err(fmt::format("bad dashboard id {} for user {}", quoted(id), entry.username));
                }
                if (access != "read" && access != "write") {
                    return err(fmt::format("dashboard access for user {} must be read or write", entry.username));
                }
            }
            // The map sent replaces the stored one as a whole, so a dashboard it omits is lost.
            // Without a map the stored access stays.
            account.dashboards = entry.dashboards;
        }
        if (entry.enabled) {
            account.enabled = entry.enabled;
        } else if (!account.enabled) {
            account.enabled = true;
        }
        if (entry.one_time_password) {
            account.one_time_password = entry.one_time_password;
        } else if (!account.one_time_password) {
            account.one_time_password = false;
        }
        if (entry.password) {
            if (auto length = check_password_length(*entry.password, entry.username); !length) {
                return err(length.error());
            }
            auto hashed = hash_password(*entry.password);
            if (!hashed) return err(hashed.error());
            account.password_hash = std::move(hashed->hash);
            account.password_updated_at = std::move(hashed->updated_at);
            // The old-style hash must go with the old password, or the account would keep a
            // credential for it beside the new hash.
            account.legacy_sha256.reset();
            plan.revoke.insert(account.username);
        } else if (!account.password_hash && !account.legacy_sha256) {
            return err(fmt::format("user {} missing password", entry.username));
        }
        // The username is already the new one here. An account renamed and disabled at once has
        // both names in the set.
        if (!account.is_enabled()) plan.revoke.insert(account.username);
        plan.users.push_back(std::move(account));
    }
    // Checked on the finished list, since an update may disable or demote one administrator while
    // adding another.
    bool admin = false;
    for (const auto& u : plan.users) admin = admin || (u.is_enabled() && role_is_admin(u.effective_role()));
    if (!admin) return err("at least one enabled admin required");
    // A stored account that no entry names by id is dropped by the replacement. Its sessions are
    // ended by name, even if a new entry takes over that name.
    for (const auto& u : store.users()) {
        if (ids.count(u.id) == 0) plan.revoke.insert(u.username);  // removed
    }
    return plan;
}

}  // namespace

Status apply_user_update(AuthEnv& env, const AuthUser& caller, const IncomingUsersRequest& body) {
    UserStore& store = env.users;
    if (role_is_admin(caller.role)) {
        auto plan = plan_admin_update(store, body);
        if (!plan) return err(plan.error());
        // Kept for the way back: replace_users() has already changed the memory when the save can
        // still fail.
        std::vector<StoredUser> before = store.users();
        store.replace_users(std::move(plan->users));
        if (auto saved = store.save_user_file(); !saved) {
            store.replace_users(std::move(before));
            return err(saved.error());
        }
        // Sessions end only after the save, so a failed one logs nobody out.
        for (const auto& name : plan->revoke) env.sessions.revoke_user_sessions(name);
        return {};
    }

    // From here the caller is no administrator. The display name is the one field taken over;
    // role, enabled, one_time_password and dashboards in the entry are ignored.
    if (body.users.size() != 1) return err("only your own account can be changed");
    StoredUser* own = store.find_mut(caller.username);
    if (!own) return err(fmt::format("user {} not found", caller.username));
    const IncomingUser& entry = body.users.front();
    if (entry.id && *entry.id != own->id) return err("only your own account can be changed");
    if (entry.username != caller.username) return err("username cannot be changed");
    if (entry.password) return err("use /auth/password to change a password");
    const std::optional<std::string> before = own->name;
    if (entry.name) own->name = entry.name;
    if (auto saved = store.save_user_file(); !saved) {
        own->name = before;
        return err(saved.error());
    }
    return {};
}

http::Response users_get_handler(AuthEnv& env, const AuthUser& caller) {
    std::shared_lock lock(env.app_lock);
    std::vector<PublicUser> users = env.users.public_users();
    if (!role_is_admin(caller.role)) {
        // Everyone but an administrator gets a list with no account but their own.
        std::erase_if(users, [&](const PublicUser& u) { return u.id != caller.id; });
    }
    return http::Response::json_text(200, public_users_text(users));
}

http::Response users_put_handler(AuthEnv& env, const AuthUser& caller, const IncomingUsersRequest& body) {
    // Held from the first snapshot to the second, so the audited difference contains this update
    // and no concurrent one.
    std::unique_lock lock(env.app_lock);
    const nlohmann::json before = public_users_value(env.users.public_users());
    if (auto applied = apply_user_update(env, caller, body); !applied) {
        // The reason goes to the console only; the client gets a bare 400.
        console_err(fmt::format("[rest] failed to apply user update: {}\n", applied.error()));
        return http::Response::empty(400);
    }
    const nlohmann::json after = public_users_value(env.users.public_users());
    audit_model_change(caller.id, json_diff("", before, after, nlohmann::json{{"users", nlohmann::json::array()}}));
    return http::Response::empty(204);
}

}  // namespace tavik
