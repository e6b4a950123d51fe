#include "auth/authorize.hpp"

#include "audit_log/audit_log.hpp"
#include "common/text.hpp"
#include "http/message.hpp"
#include "model_api/api_path.hpp"

namespace tavik {

bool AuditDedup::first_in_period(const std::string& a, const std::string& b, uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    for (auto it = seen_.begin(); it != seen_.end();) {
        const uint64_t age_secs = now_ms >= it->second ? (now_ms - it->second) / 1000 : 0;
        it = age_secs >= period_secs_ ? seen_.erase(it) : std::next(it);
    }
    auto key = std::make_pair(a, b);
    if (seen_.count(key) != 0) return false;
    if (max_entries_ != 0 && seen_.size() >= max_entries_) seen_.clear();
    seen_.emplace(std::move(key), now_ms);
    return true;
}

size_t AuditDedup::size() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
}

AuditDedup& deny_audit_seen() {
    static AuditDedup dedup(600, 1024);
    return dedup;
}

AuditDedup& basic_login_audit_seen() {
    static AuditDedup dedup(28800, 0);
    return dedup;
}

std::vector<std::string> path_segments(std::string_view raw_path) { return api_path_segments(raw_path); }

namespace {

bool restricted_allows(const AuthUser& user, std::string_view method, std::string_view raw_path,
                       const std::vector<std::string>& seg) {
    if (seg.size() == 2 && seg[0] == "tavik" && seg[1] == "users") return method == "GET" || method == "PUT";
    if (seg.size() < 4 || seg[0] != "api" || seg[1] != "dashboards" || seg[2] != "status") return false;
    // The model pointer keeps empty segments, which the segments here drop:
    // with one, the pointer would name another place than the one checked.
    if (raw_path.find("//") != std::string_view::npos) return false;
    auto access = user.dashboards.find(seg[3]);
    if (access == user.dashboards.end()) return false;
    // The write goes to the decoded segment: an id that decodes to another text
    // would name another dashboard than the one checked here.
    if (http::percent_decode(seg[3]) != seg[3]) return false;
    if (method == "GET" || method == "HEAD") return true;
    return method == "PATCH" && access->second == "write" && seg.size() >= 5 && seg[4] == "cmd";
}

}  // namespace

AuthOutcome authorize_request(const UserStore& users, std::string_view username, std::string_view method_text,
                              std::string_view raw_path, AuditDedup& deny_seen, const AuthClock& clock) {
    const StoredUser* stored = users.find(username);
    if (!stored || !stored->is_enabled()) return AuthRejection::Unauthorized;
    AuthUser user{stored->id, stored->username, users.user_role_of(username), users.user_dashboards_of(username)};
    if (role_is_admin(user.role)) return user;

    const std::vector<std::string> seg = path_segments(raw_path);
    if (restricted_allows(user, method_text, raw_path, seg)) return user;

    if (!audit_running()) return AuthRejection::Forbidden;
    std::string key;
    for (size_t i = 0; i < seg.size() && i < 4; ++i) {
        if (i > 0) key += '/';
        key += seg[i];
    }
    // Without an age to go by every refusal is written: none is lost.
    const auto mono = clock.mono_ms();
    if (!mono || deny_seen.first_in_period(user.id, key, *mono)) {
        // The target's raw bytes need not be UTF-8; the entry must be, or it is lost.
        audit_emit({{"e", "deny"}, {"u", user.id}, {"m", method_text}, {"p", utf8_lossy(raw_path)}});
    }
    return AuthRejection::Forbidden;
}

}  // namespace tavik
