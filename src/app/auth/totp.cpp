#include "auth/totp.hpp"

#include <fmt/format.h>

#include "foundation/ascii.hpp"
#include "user/codec.hpp"

namespace tavik {
namespace {

}  // namespace

std::string totp_code(std::string_view key, uint64_t counter) {
    char msg[8];
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<char>(counter & 0xFF);
        counter >>= 8;
    }
    const std::string digest = hmac_sha1(key, std::string_view(msg, 8));
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(digest[i])); };
    const size_t offset = b(19) & 0x0F;
    const uint32_t v = (b(offset) & 0x7F) << 24 | b(offset + 1) << 16 | b(offset + 2) << 8 | b(offset + 3);
    return fmt::format("{:06}", v % 1000000);
}

bool user_requires_totp(const UserStore& users, std::string_view username) {
    const StoredUser* u = users.find(username);
    return u && u->totp && u->totp->enabled && u->totp->secret_base32.has_value();
}

namespace {

enum class CodeCheck { Accepted, Reused, Wrong };

CodeCheck totp_matches(UserStore& users, const StoredUser& user, uint32_t skew, std::string_view code,
                       int64_t unix_secs) {
    const StoredUser* u = &user;
    std::string secret;
    for (char c : *u->totp->secret_base32) {
        if (is_ascii_space(c)) continue;
        secret += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    auto key = base32_decode_nopad(secret);
    if (!key) return CodeCheck::Wrong;
    if (unix_secs < 0) return CodeCheck::Wrong;

    const int64_t t = unix_secs / 30;
    auto& uses = users.totp_uses();
    auto used = uses.find(u->id);
    // The step accepted last guards against replay only while it lies in the
    // window of now: one remembered from a clock that ran ahead must not refuse
    // every code once the clock is put right.
    const bool guarded = used != uses.end() && used->second.secret == sha256(*key) &&
                         used->second.step <= static_cast<uint64_t>(t + static_cast<int64_t>(skew));
    CodeCheck verdict = CodeCheck::Wrong;
    for (int64_t i = -static_cast<int64_t>(skew); i <= static_cast<int64_t>(skew); ++i) {
        const int64_t counter = t + i;
        if (counter < 0) continue;
        if (!constant_time_equal(totp_code(*key, static_cast<uint64_t>(counter)), code)) continue;
        if (guarded && static_cast<uint64_t>(counter) <= used->second.step) {
            verdict = CodeCheck::Reused;
            continue;
        }
        uses[u->id] = TotpUse{sha256(*key), static_cast<uint64_t>(counter)};  // clears the throttle too
        return CodeCheck::Accepted;
    }
    return verdict;
}

}  // namespace

bool verify_totp(UserStore& users, std::string_view username, std::string_view code,
                 const TotpTime& now) {
    const StoredUser* u = users.find(username);
    if (!u || !u->totp || !u->totp->secret_base32) return false;
    const uint32_t skew = std::min(u->totp->skew.value_or(1), kTotpMaxSkew);

    code = trim_ascii(code);
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    // Which step is now is not known (no clock, or one before 1970), or
    // whether a lock holds: the code cannot be right, nor be a guess.
    if (!now.unix_secs || *now.unix_secs < 0 || !now.mono_ms) return false;
    const int64_t unix_secs = *now.unix_secs;
    const uint64_t mono_ms = *now.mono_ms;
    // Only well-formed codes are guesses.
    TotpUse& throttle = users.totp_uses()[u->id];
    if (mono_ms < throttle.locked_until_ms) return false;
    const CodeCheck check = totp_matches(users, *u, skew, code, unix_secs);
    if (check == CodeCheck::Accepted) return true;
    // A right code given twice is refused, but it is no guess.
    if (check == CodeCheck::Reused) return false;
    ++throttle.failures;
    if (throttle.failures > kTotpFreeFailures) {
        const uint32_t doublings = std::min<uint32_t>(throttle.failures - kTotpFreeFailures - 1, 5);
        const int64_t lock_secs = std::min(kTotpFirstLockSecs << doublings, kTotpMaxLockSecs);
        throttle.locked_until_ms = mono_ms + static_cast<uint64_t>(lock_secs) * 1000;
    }
    return false;
}

}  // namespace tavik
