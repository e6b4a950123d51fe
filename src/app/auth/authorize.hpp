#pragma once
// Who may do what: the caller attached to every protected request, the role
// rules, and the de-duplication of the audit entries they write.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/auth_clock.hpp"
#include "user/user_store.hpp"

namespace tavik {

struct AuthUser {
    std::string id;
    std::string username;
    std::string role;
    DashboardMap dashboards;
};

enum class AuthRejection { Unauthorized, TotpRequired, Forbidden };

using AuthOutcome = std::variant<AuthUser, AuthRejection>;

// Remembers which (text, text) keys were audited recently, so that a client that
// keeps repeating one request writes one entry per period. Ages are whole seconds
// of the monotonic clock; at max_entries (0: no limit) the map starts over.
class AuditDedup {
public:
    AuditDedup(uint64_t period_secs, size_t max_entries) : period_secs_(period_secs), max_entries_(max_entries) {}
    // True (and the key recorded now) when the key was not seen within the period.
    bool first_in_period(const std::string& a, const std::string& b, uint64_t now_ms);
    size_t size() const;

private:
    uint64_t period_secs_;
    size_t max_entries_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, uint64_t> seen_;
};

AuditDedup& deny_audit_seen();         // 600 s, at most 1024 keys
AuditDedup& basic_login_audit_seen();  // 28800 s

// The request path (as sent, before any decoding) split at "/", empty pieces
// dropped. The role rules and the model pointer are both derived from this one
// list, so a path cannot be checked as one place and written as another.
std::vector<std::string> path_segments(std::string_view raw_path);

// Builds the caller from the store and applies the role rules. Unknown or
// disabled users are Unauthorized; refusals are Forbidden (and audited).
AuthOutcome authorize_request(const UserStore& users, std::string_view username, std::string_view method_text,
                              std::string_view raw_path, AuditDedup& deny_seen, const AuthClock& clock);

}  // namespace tavik
