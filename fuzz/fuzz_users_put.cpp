// PUT "/tavik/users" through its route: the body read into its record, then
// the whole list replaced (an administrator) or one's own display name changed
// (anyone else), against a fresh store of three accounts each time. The first
// byte picks the caller and the content type; the rest is the body.
// A refused body leaves the accounts as they were; an accepted one always
// leaves an enabled administrator, unique names and ids, and a users file that
// reads back as the store holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/routes.hpp"
#include "auth/users_api.hpp"
#include "auth_support.hpp"
#include "user/codec.hpp"
#include "user/user_store.hpp"

using namespace tavik;

namespace {

StoredUser account(const std::string& name, const char* role, bool enabled) {
    StoredUser u = fuzz_support::hashed_account(name, name + "-password", role);
    u.enabled = enabled;
    return u;
}

// Hashed once: every input starts from copies.
const std::vector<StoredUser>& accounts() {
    static const std::vector<StoredUser> users = [] {
        StoredUser viewer = account("viewer", "user", true);
        viewer.dashboards = DashboardMap{{"d1", "read"}, {"d2", "write"}};
        viewer.name = "Viewer";
        return std::vector<StoredUser>{account("admin", "admin", true), viewer, account("off", "user", false)};
    }();
    return users;
}

AuthUser caller_of(const StoredUser& u) {
    return AuthUser{u.id, u.username, u.effective_role(), u.dashboards.value_or(DashboardMap{})};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_audit_quietly();
    (void)accounts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 8192) return -1;
    const std::string& dir = fuzz_support::scratch_dir();
    fuzz_support::FixedAuthClock clock;
    std::shared_mutex app_lock;
    UserStore users(accounts(), dir + "/users.json");
    SessionStore sessions(dir + "/sessions", clock);
    AuditDedup basic_seen(28800, 0), deny_seen(600, 1024);
    AuthEnv env{app_lock, users, sessions, basic_seen, deny_seen, clock,
                [](std::string_view) -> Result<nlohmann::json> { return err("no model"); }};
    const AuthRoutes routes = make_auth_routes(env);

    const StoredUser& who = accounts()[(data[0] & 0x7F) % accounts().size()];
    http::Request q;
    q.method = http::Method::Put;
    q.method_text = "PUT";
    q.headers.add("Content-Type", (data[0] & 0x80) ? "text/plain" : "application/json");
    q.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    q.peer.ip = "192.0.2.7";
    q.insert_extension(caller_of(who));

    const nlohmann::json before = public_users_value(users.public_users());
    const http::Response r = routes.users_put(q);
    const nlohmann::json after = public_users_value(users.public_users());
    switch (r.status) {
        case 204: break;
        case 400: case 415: case 422:
            if (after != before) std::abort();
            return 0;
        default: std::abort();
    }
    if (who.username != "admin") {
        // Only one's own display name may change.
        const auto without_own_name = [&who](nlohmann::json list) {
            for (auto& u : list.is_object() ? list["users"] : list)
                if (u.is_object() && u.value("id", "") == who.id) u.erase("name");
            return list;
        };
        if (without_own_name(after) != without_own_name(before)) std::abort();
    }
    bool admin = false;
    std::set<std::string> names, ids;
    for (const auto& u : users.users()) {
        admin = admin || (u.is_enabled() && role_is_admin(u.effective_role()));
        if (!names.insert(u.username).second || !ids.insert(u.id).second) std::abort();
        if (!u.password_hash && !u.legacy_sha256) std::abort();
    }
    if (!admin) std::abort();
    const auto reread = load_user_file(users.path());
    if (!reread || public_users_value(reread->public_users()) != after) std::abort();
    return 0;
}
