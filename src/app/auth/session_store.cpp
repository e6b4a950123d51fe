#include "auth/session_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/console.hpp"
#include "common/file_util.hpp"
#include "common/os_error.hpp"
#include "common/sys_path.hpp"
#include "foundation/base64.hpp"
#include "user/codec.hpp"

namespace tavik {
namespace {

// A session file is a few dozen bytes; anything much larger is not one of ours.
constexpr size_t kMaxSessionFile = 4096;

// Opened without following symbolic links: the directory may be reachable by
// others, and a link planted there must not redirect reads or writes.
std::optional<std::string> read_small_file(const std::string& path) {
    auto text = read_regular_file(path, kMaxSessionFile, false);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

// The names persist_session gives: SHA-256 in lowercase hexadecimal.
bool is_session_file_name(std::string_view name) {
    return name.size() == 64 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void make_dirs(const std::string& dir) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        // Sessions are bearer secrets: the directory holding them is the owner's only.
        (void)::mkdir(part.c_str(), pos == std::string::npos ? 0700 : 0755);
    }
}

// The wall clock's seconds when an expiry can be judged by them: read, and not
// before 1970. Never 0 in place of an unknown time: a file's "ex" would then
// look a lifetime away.
std::optional<uint64_t> wall_secs(const AuthClock& clock) {
    const auto s = clock.unix_secs();
    if (!s || *s < 0) return std::nullopt;
    return static_cast<uint64_t>(*s);
}

}  // namespace

std::string session_file_name(const std::string& token) { return sha256_hex(token); }

std::optional<PersistedSession> parse_persisted_session(std::string_view text) {
    const nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto u = v.find("u");
    auto tp = v.find("tp");
    auto ex = v.find("ex");
    if (u == v.end() || tp == v.end() || ex == v.end()) return std::nullopt;
    if (!u->is_string() || !tp->is_boolean() || !ex->is_number_unsigned()) return std::nullopt;
    return PersistedSession{u->get<std::string>(), tp->get<bool>(), ex->get<uint64_t>()};
}

std::string serialize_persisted_session(const PersistedSession& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["u"] = s.u;
    o["tp"] = s.tp;
    o["ex"] = s.ex;
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> SessionStore::create_session(const std::string& username, bool totp_passed) {
    auto bytes = random_bytes(32);
    if (!bytes) return err(bytes.error());
    const auto mono = clock_.mono_ms();
    if (!mono) return err("the monotonic clock cannot be read: " + mono.error());
    std::string token = base64url_encode_nopad(*bytes);
    const uint64_t expires = *mono + SESSION_TTL_SECS * 1000;
    const auto wall = wall_secs(clock_);
    const uint64_t ex = wall ? *wall + SESSION_TTL_SECS : 0;
    std::lock_guard lock(mutex_);
    prune_if_due(*mono);
    // Without the wall clock no file could say when the session ends: until
    // the clock reads again (the next request writes it) it lives in memory.
    const bool written = wall && persist_session(token, username, totp_passed, ex);
    sessions_[token] = Session{username, expires, totp_passed, written ? ex : 0};
    earliest_expiry_ms_ = std::min(earliest_expiry_ms_, expires);
    return token;
}

SessionStore::Quick SessionStore::try_lookup(const std::string& token, Found& found) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return Quick::Busy;
    const auto mono = clock_.mono_ms();
    const auto wall = wall_secs(clock_);
    if (!mono || !wall) return Quick::Busy;
    const uint64_t now = *mono;
    if (now >= earliest_expiry_ms_) return Quick::Busy;
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return Quick::Busy;
    if (it->second.persisted_ex != *wall + SESSION_TTL_SECS) return Quick::Busy;
    it->second.expires_ms = now + SESSION_TTL_SECS * 1000;
    found = Found{it->second.username, it->second.totp_passed};
    return Quick::Found;
}

std::optional<SessionStore::Found> SessionStore::lookup(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto mono = clock_.mono_ms();
    // Without the monotonic clock no session can be told live.
    if (!mono) return std::nullopt;
    const uint64_t now = *mono;
    prune_if_due(now);
    const auto wall = wall_secs(clock_);
    if (auto it = sessions_.find(token); it != sessions_.end()) {
        Session& session = it->second;
        session.expires_ms = now + SESSION_TTL_SECS * 1000;
        // Without the wall clock the file keeps the expiry it has (at most a
        // lifetime from its last write) until the clock reads again.
        if (wall && session.persisted_ex != *wall + SESSION_TTL_SECS) {
            const uint64_t ex = *wall + SESSION_TTL_SECS;
            // A failed write leaves persisted_ex stale, so the next request tries again.
            session.persisted_ex = persist_session(token, session.username, session.totp_passed, ex) ? ex : 0;
        }
        return Found{session.username, session.totp_passed};
    }
    // A file's expiry is wall-clock time: without the clock no file is taken
    // (nor removed, since it may well be live).
    if (!wall) return std::nullopt;
    const std::string path = session_file_path(session_file_name(token));
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    auto persisted = parse_persisted_session(*text);
    if (!persisted) return std::nullopt;
    if (*wall >= persisted->ex) {
        (void)::unlink(path.c_str());
        return std::nullopt;
    }
    // Never more than a lifetime left: a file written while the clock ran ahead
    // holds an expiry far off once the clock is put right. Its file is cut to
    // match, so that another restart cannot give the time back.
    uint64_t left = persisted->ex - *wall;
    uint64_t persisted_ex = persisted->ex;
    if (left > SESSION_TTL_SECS) {
        left = SESSION_TTL_SECS;
        const uint64_t ex = *wall + SESSION_TTL_SECS;
        persisted_ex = persist_session(token, persisted->u, persisted->tp, ex) ? ex : 0;
    }
    const uint64_t expires = now + left * 1000;
    sessions_[token] = Session{persisted->u, expires, persisted->tp, persisted_ex};
    earliest_expiry_ms_ = std::min(earliest_expiry_ms_, expires);
    return Found{persisted->u, persisted->tp};
}

void SessionStore::revoke_user_sessions(const std::string& username) {
    // Everything under the one lock: a request restoring a session from its file
    // cannot slip in between clearing the map and deleting the files.
    std::lock_guard lock(mutex_);
    std::vector<std::string> tokens;
    for (const auto& [token, session] : sessions_) {
        if (session.username == username) tokens.push_back(token);
    }
    for (const auto& token : tokens) {
        sessions_.erase(token);
        remove_session_file(token);
    }
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return;
    while (dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = session_file_path(name);
        auto text = read_small_file(path);
        if (!text) continue;
        auto persisted = parse_persisted_session(*text);
        if (persisted && persisted->u == username) (void)::unlink(path.c_str());
    }
    ::closedir(d);
}

size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void SessionStore::prune_if_due(uint64_t now) {
    if (now >= earliest_expiry_ms_) prune_expired_sessions(now);
}

void SessionStore::prune_expired_sessions(uint64_t now) {
    uint64_t earliest = UINT64_MAX;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.expires_ms <= now) {
            remove_session_file(it->first);
            it = sessions_.erase(it);
        } else {
            earliest = std::min(earliest, it->second.expires_ms);
            ++it;
        }
    }
    earliest_expiry_ms_ = earliest;
}

bool SessionStore::persist_session(const std::string& token, const std::string& username, bool totp_passed,
                                   uint64_t ex) {
    const std::string path = session_file_path(session_file_name(token));
    const std::string text = serialize_persisted_session({username, totp_passed, ex});
    // Replaced whole: a process killed in the middle leaves the old file, never
    // an empty one. The rename replaces a planted link, it does not follow it.
    auto written = write_file_atomic(path, text, 0600);
    if (!written && written.error() == os_error_text(ENOENT)) {
        // The directory is made on first use (and again if someone removed it).
        make_dirs(dir_);
        written = write_file_atomic(path, text, 0600);
    }
    if (!written) {
        console_err(fmt::format("[auth] failed to persist session: {}\n", written.error()));
        return false;
    }
    return true;
}

size_t SessionStore::remove_stale_files() {
    std::lock_guard lock(mutex_);
    (void)remove_stale_temp_files(dir_, is_session_file_name);
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(d)) {
        if (is_session_file_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
    const auto wall = wall_secs(clock_);
    size_t removed = 0;
    for (const auto& name : names) {
        const std::string path = session_file_path(name);
        auto text = read_small_file(path);
        auto persisted = text ? parse_persisted_session(*text) : std::nullopt;
        // Without the wall clock no expiry can be judged: readable files stay.
        if (persisted && (!wall || *wall < persisted->ex)) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    if (removed > 0)
        console_out(fmt::format("[auth] removed {} expired or unreadable session file(s)\n", removed));
    return removed;
}

void SessionStore::remove_session_file(const std::string& token) {
    (void)::unlink(session_file_path(session_file_name(token)).c_str());
}

SessionStore& session_store() {
    static SessionStore store(sys_path(kSessionDir), system_auth_clock());
    return store;
}

}  // namespace tavik
