#pragma once
// Login sessions: a map from token to session, mirrored into one small file per
// session so that sessions survive an application restart. The token itself never
// reaches the disk: a file is named by the SHA-256 of its token.
//
// One mutex guards the map and the session files; every operation holds it for
// its whole duration. It is taken after the application lock, never before it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/auth_clock.hpp"
#include "common/result.hpp"

namespace tavik {

inline constexpr uint64_t SESSION_TTL_SECS = 28800;
inline constexpr const char* kSessionDir = "/run/tavik-app-sessions";

struct Session {
    std::string username;
    uint64_t expires_ms = 0;  // monotonic
    bool totp_passed = false;
    // The "ex" its file holds; 0 when the file is not known to be written.
    uint64_t persisted_ex = 0;
};

struct PersistedSession {
    std::string u;
    bool tp = false;
    uint64_t ex = 0;  // UNIX seconds
};

std::string session_file_name(const std::string& token);
// The content of a session file, or nothing when it is unusable.
std::optional<PersistedSession> parse_persisted_session(std::string_view text);
std::string serialize_persisted_session(const PersistedSession& s);

class SessionStore {
public:
    SessionStore(std::string dir, const AuthClock& clock) : dir_(std::move(dir)), clock_(clock) {}

    // A new 43-character token; fails only when the random source or the
    // monotonic clock fails. While the wall clock cannot be read the session
    // has no file yet (the first request after the clock reads again writes it).
    Result<std::string> create_session(const std::string& username, bool totp_passed);

    struct Found {
        std::string username;
        bool totp_passed = false;
    };
    // The bearer check: a live session is renewed (memory and file); a session only
    // on disk is restored with its remaining time, but never more than
    // SESSION_TTL_SECS (its file is then cut to that). The file is written only
    // when its content changes (its expiry is in whole seconds), or when its last
    // write failed. While the wall clock cannot be read no file is restored nor
    // written (sessions in memory go by the monotonic clock); while the
    // monotonic clock cannot be read every token is refused.
    std::optional<Found> lookup(const std::string& token);

    // lookup() for a caller that must not wait nor touch a file (an async
    // worker): Busy when that would be needed (the lock is held, the session is
    // not in memory, its file is due to be written, or expired sessions are due to
    // be removed); the caller then uses lookup().
    enum class Quick { Found, Busy };
    Quick try_lookup(const std::string& token, Found& found);

    // Ends every session of the user, in memory and on disk.
    void revoke_user_sessions(const std::string& username);

    // Start-up: removes the session files that can never be used again, expired
    // or unreadable ones (a write cut short by an earlier process among them),
    // and the temporary files of such writes. Other names are left alone, and
    // while the wall clock cannot be read so are readable session files. The
    // number of session files removed.
    size_t remove_stale_files();

    size_t size() const;
    const std::string& dir() const { return dir_; }

private:
    std::string session_file_path(const std::string& name) const { return dir_ + "/" + name; }
    void prune_expired_sessions(uint64_t now);
    // Prunes only once the earliest expiry has passed.
    void prune_if_due(uint64_t now);
    // True when the file now holds the session.
    bool persist_session(const std::string& token, const std::string& username, bool totp_passed, uint64_t ex);
    void remove_session_file(const std::string& token);

    std::string dir_;
    const AuthClock& clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Session> sessions_;
    // No session in memory expires before this (monotonic ms).
    uint64_t earliest_expiry_ms_ = UINT64_MAX;
};

// The process-wide store over "/run/tavik-app-sessions" (through the root prefix).
SessionStore& session_store();

}  // namespace tavik
