// The Authorization header of a protected request, before any login: the
// authentication layer on its own (authenticate) and as an async worker tries
// it first (try_authenticate), against three accounts (an administrator, a
// user with dashboards and one with TOTP on) and their sessions. The first
// byte picks the method and whether the header's credentials are written in
// clear (then the harness encodes them as Basic or Bearer would carry them);
// the header ends at the first newline, the request path follows. "$V", "$P"
// and "$T" stand for the tokens of the user's session and of the TOTP
// account's sessions without and with its second factor.
// Only a known session or an account's right password lets anyone in, a
// password-only session of a TOTP account never does, and the worker's quick
// answer is always the one the full check gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "auth/auth_middleware.hpp"
#include "auth/totp.hpp"
#include "auth_support.hpp"
#include "foundation/base64.hpp"
#include "user/codec.hpp"

using namespace tavik;

namespace {

struct World {
    fuzz_support::FixedAuthClock clock;
    std::shared_mutex app_lock;
    UserStore users;
    SessionStore sessions;
    AuditDedup basic_seen{28800, 0};
    AuditDedup deny_seen{600, 1024};
    AuthEnv env;
    std::map<std::string, std::string> tokens;  // "$V", "$P", "$T"

    World()
        : users(accounts(), fuzz_support::scratch_dir() + "/users.json"),
          sessions(fuzz_support::scratch_dir() + "/sessions", clock),
          env{app_lock, users, sessions, basic_seen, deny_seen, clock, [](std::string_view) -> Result<nlohmann::json> {
                  return err("no model");
              }} {
        tokens["$V"] = *sessions.create_session("viewer", false);
        tokens["$P"] = *sessions.create_session("otp", false);
        tokens["$T"] = *sessions.create_session("otp", true);
    }

    static std::vector<StoredUser> accounts() {
        StoredUser admin = fuzz_support::hashed_account("admin", "admin-password", "admin");
        StoredUser viewer = fuzz_support::hashed_account("viewer", "viewer-password", "user");
        viewer.dashboards = DashboardMap{{"d1", "read"}, {"d2", "write"}};
        StoredUser otp = fuzz_support::hashed_account("otp", "otp-password", "user");
        otp.totp = Totp{true, std::string("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), std::nullopt, std::nullopt};
        return {admin, viewer, otp};
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

constexpr std::string_view kMethods[] = {"GET", "PATCH", "PUT", "POST"};

bool same(const AuthOutcome& a, const AuthOutcome& b) {
    if (a.index() != b.index()) return false;
    if (const auto* ua = std::get_if<AuthUser>(&a)) {
        const auto& ub = std::get<AuthUser>(b);
        return ua->id == ub.id && ua->role == ub.role && ua->dashboards == ub.dashboards;
    }
    return std::get<AuthRejection>(a) == std::get<AuthRejection>(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_audit_quietly();
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 4096) return -1;
    World& w = world();
    const std::string_view method = kMethods[data[0] & 3];
    const bool encode = data[0] & 4;
    const bool absent = (data[0] & 0x18) == 0x18;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t eol = rest.find('\n');
    std::string header(rest.substr(0, eol));
    const std::string path(eol == std::string_view::npos ? std::string_view("/api/") : rest.substr(eol + 1));
    for (const auto& [mark, token] : w.tokens)
        for (auto at = header.find(mark); at != std::string::npos; at = header.find(mark, at + token.size()))
            header.replace(at, mark.size(), token);
    // In clear: "<scheme> <credentials>" with the credentials carried as Basic carries them.
    if (encode) {
        const size_t space = header.find(' ');
        if (space != std::string::npos) header = header.substr(0, space + 1) + base64_encode(header.substr(space + 1));
    }
    const std::optional<std::string_view> authorization =
        absent ? std::nullopt : std::optional<std::string_view>(header);

    const AuthOutcome outcome = authenticate(w.env, authorization, "192.0.2.7", method, path);
    const std::optional<AuthOutcome> quick = try_authenticate(w.env, authorization, method, path);
    if (quick && !same(*quick, outcome)) std::abort();

    const Credentials credentials = parse_authorization(authorization);
    if (const auto* user = std::get_if<AuthUser>(&outcome)) {
        if (const auto* bearer = std::get_if<BearerToken>(&credentials)) {
            const auto session = w.sessions.lookup(bearer->token);
            if (!session || session->username != user->username) std::abort();
            if (user->username == "otp" && !session->totp_passed) std::abort();
        } else if (const auto* basic = std::get_if<BasicCredentials>(&credentials)) {
            // PBKDF2's HMAC pads a short key with zero bytes: trailing ones
            // are the same password.
            std::string password = basic->password;
            if (password.size() <= 64)
                while (password.ends_with('\0')) password.pop_back();
            if (basic->username != user->username || basic->username == "otp" ||
                password != basic->username + "-password")
                std::abort();
        } else {
            std::abort();
        }
    } else if (std::get<AuthRejection>(outcome) == AuthRejection::TotpRequired) {
        const auto* basic = std::get_if<BasicCredentials>(&credentials);
        if (!basic || basic->username != "otp" || !basic->password.starts_with("otp-password")) std::abort();
    }
    if (std::holds_alternative<std::monostate>(credentials) &&
        !(std::holds_alternative<AuthRejection>(outcome) &&
          std::get<AuthRejection>(outcome) == AuthRejection::Unauthorized))
        std::abort();
    return 0;
}
