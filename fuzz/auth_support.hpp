#pragma once
// What the authentication targets share: the two clocks standing still at a
// chosen instant (monotonic milliseconds, wall seconds: 2026-01-01 by
// default), the audit log running as in the program, and hashed accounts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "audit_log/audit_log.hpp"
#include "auth/auth_clock.hpp"
#include "scratch_dir.hpp"
#include "user/user_store.hpp"

namespace fuzz_support {

// Readings in whatever form the clock interface gives them.
struct FixedAuthClock final : tavik::AuthClock {
    uint64_t mono = 5000;
    int64_t unix = 1767225600;
    auto mono_ms() const -> decltype(std::declval<const tavik::AuthClock&>().mono_ms()) override { return mono; }
    auto unix_secs() const -> decltype(std::declval<const tavik::AuthClock&>().unix_secs()) override { return unix; }
};

// The audit log into the target's own directory, its start line and the
// console's going nowhere.
inline void start_audit_quietly() {
    silence_stdout();
    if (!tavik::audit_start({scratch_dir() + "/audit.jsonl", 1 << 20, 1})) std::abort();
    // At exit the writer finishes first: it opens the file for each batch, and
    // would create it again in the directory being removed.
    std::atexit([] { tavik::audit_drain(); });
}

// An account of that name and role whose password hashes as the program's own.
inline tavik::StoredUser hashed_account(const std::string& name, const std::string& password,
                                        const std::string& role) {
    tavik::StoredUser u;
    u.id = "u-" + name;
    u.username = name;
    u.role = role;
    auto h = tavik::hash_password(password);
    if (!h) std::abort();
    u.password_hash = h->hash;
    u.password_updated_at = h->updated_at;
    return u;
}

}  // namespace fuzz_support
