// The role rules on any request line: the first byte picks the caller (an
// administrator, a user with dashboards, a disabled user, an unknown name) and
// the method; the rest is the request path as sent. Whatever a user without
// the administrator's role is let through to under "/api" must land, as the
// model pointer the API derives from the same path, inside a dashboard the
// user holds (and for a write, inside one it may write, under "cmd").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "auth/authorize.hpp"
#include "auth_support.hpp"
#include "model_api/api_path.hpp"

using namespace tavik;

namespace {

const UserStore& store() {
    static const UserStore users = [] {
        StoredUser admin;
        admin.id = "u-admin";
        admin.username = "admin";  // no role: an administrator
        StoredUser viewer;
        viewer.id = "u-viewer";
        viewer.username = "viewer";
        viewer.role = "user";
        viewer.dashboards = DashboardMap{{"d1", "read"}, {"d2", "write"}, {"d%31", "write"}};
        StoredUser off = viewer;
        off.id = "u-off";
        off.username = "off";
        off.enabled = false;
        return UserStore({admin, viewer, off}, "");
    }();
    return users;
}

constexpr std::string_view kMethods[] = {"GET", "HEAD", "PATCH", "PUT", "POST", "DELETE", "patch", "OPTIONS"};
constexpr std::string_view kNames[] = {"admin", "viewer", "off", "nobody"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_audit_quietly();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 4096) return -1;
    const std::string_view name = kNames[data[0] & 3];
    const std::string_view method = kMethods[(data[0] >> 2) & 7];
    const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto segments = path_segments(path);
    for (const auto& s : segments)
        if (s.empty() || s.find('/') != std::string::npos) std::abort();

    fuzz_support::FixedAuthClock clock;
    AuditDedup deny_seen(600, 1024);
    const AuthOutcome outcome = authorize_request(store(), name, method, path, deny_seen, clock);
    const auto* user = std::get_if<AuthUser>(&outcome);
    if (name == "admin") {
        if (!user || user->role != "admin") std::abort();
        return 0;
    }
    if (name != "viewer") {
        if (user || std::get<AuthRejection>(outcome) != AuthRejection::Unauthorized) std::abort();
        return 0;
    }
    if (!user) {
        if (std::get<AuthRejection>(outcome) != AuthRejection::Forbidden) std::abort();
        return 0;
    }
    if (segments.size() == 2 && segments[0] == "tavik" && segments[1] == "users") return 0;
    // A target without its leading "/" matches no route, so no rule is asked about it.
    if (!path.starts_with('/')) return 0;
    // Let through elsewhere: only a dashboard's status, as the API reads the path.
    if (!path.starts_with("/api/")) std::abort();
    const auto pointer = api_pointer_from_path(path);
    if (!pointer) return 0;  // the API refuses it
    constexpr std::string_view prefix = "/dashboards/status/";
    const std::string_view p = pointer->pointer;
    if (!p.starts_with(prefix)) std::abort();
    const std::string_view rest = p.substr(prefix.size());
    const std::string id(rest.substr(0, rest.find('/')));
    const auto held = user->dashboards.find(id);
    if (held == user->dashboards.end()) std::abort();
    if (method != "GET" && method != "HEAD") {
        const std::string_view after = rest.substr(id.size());
        if (held->second != "write" || !(after == "/cmd" || after.starts_with("/cmd/"))) std::abort();
    }
    return 0;
}
