/*
 * Exercises TOTP checks, the session store, the authentication layer, the role rules and the login
 * and users handlers against real files in a temporary directory. Most tests build on AuthTest,
 * which makes fresh accounts, sessions and an AuthEnv around a fake clock, so time passes only
 * when a test moves it. Many call the handlers directly; the last one sends requests through a
 * router. The audit log is the exception to the fresh state: one log serves the whole run, so
 * tests count the entries added since their start.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audit_log/audit_log.hpp"
#include "auth/auth_middleware.hpp"
#include "auth/authorize.hpp"
#include "auth/login_api.hpp"
#include "auth/routes.hpp"
#include "auth/session_store.hpp"
#include "auth/totp.hpp"
#include "auth/users_api.hpp"
#include "model_api/routes.hpp"
#include "common/file_util.hpp"
#include "foundation/base64.hpp"
#include "test_support/fake_clock.hpp"
#include "test_support/std_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "user/codec.hpp"

namespace tavik {
namespace {

using nlohmann::json;

// RFC 6238 appendix B seed for HMAC-SHA1, in base32.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// One second into its 30-second step (37037037 * 30 = 1111111110): adding 1 stays in the step,
// adding 29 already reaches the next, and adding a multiple of 30 moves by that many whole steps.
constexpr int64_t kNow = 1111111111;  // step 37037037

using test_support::TempDir;

// A clock whose two times can be moved apart. advance_secs() lets time pass on both; assigning
// wall alone is somebody setting the wall clock, which the monotonic time must not notice. The two
// broken flags make one reading fail while the other still works.
class FakeClock final : public AuthClock {
public:
    Result<uint64_t> mono_ms() const override {
        if (mono_broken) return err("Invalid argument (os error 22)");
        return static_cast<uint64_t>(mono.since_epoch().count());
    }
    Result<int64_t> unix_secs() const override {
        if (wall_broken) return err("Value too large for defined data type (os error 75)");
        return wall;
    }
    void advance_secs(uint64_t s) {
        mono.advance(std::chrono::seconds(s));
        wall += static_cast<int64_t>(s);
    }
    // The monotonic time starts at a value of its own, unrelated to wall, so code that mixes the
    // two clocks up gets results that are far off instead of right by chance.
    test_support::FakeClock mono{test_support::FakeClock::time_point{} + std::chrono::milliseconds(5'000'000)};
    int64_t wall = kNow;
    // As clock_gettime fails with a 32-bit time past 2038.
    bool wall_broken = false;
    bool mono_broken = false;
};

// Dereferences without a check, so the text must be valid unpadded base32.
std::string key_of(const char* base32) { return *base32_decode_nopad(base32); }
// A check at a wall time, the monotonic clock (ms) running with it.
TotpTime at(std::optional<int64_t> unix_secs) {
    // Without a wall time the monotonic value is taken as if it were kNow. The offset of
    // 100'000'000'000 s keeps that value positive for times before 1970: -30 gives
    // 99'999'999'970'000 ms and not a huge number from a wrapped cast.
    const int64_t secs = unix_secs.value_or(kNow);
    return {unix_secs, static_cast<uint64_t>(secs + 100'000'000'000) * 1000};
}
// The code an authenticator holding kRfcSecret shows at that time, moved by whole steps:
// code_at(kNow, -1) is the code of step 37037036. The division rounds towards zero, so times from
// -29 to -1 give step 0, like the first seconds of 1970.
std::string code_at(int64_t unix_secs, int64_t step_offset = 0) {
    return totp_code(key_of(kRfcSecret), static_cast<uint64_t>(unix_secs / 30 + step_offset));
}

// Entries come newest first, so index 0 is the last thing a test did. The drain comes first so
// that entries still queued are in the file before it is read. Entries of earlier tests are in
// there too; compare sizes taken before and after instead of expecting an absolute count.
std::vector<json> audit_entries() {
    audit_drain();
    return audit_read_entries(audit_settings()->path, 0, 0, 200);
}

// An enabled-by-default account with the id "u-" plus its name, which the tests rely on when they
// compare ids. The display name stays unset, and that matters to the users update test, where such
// an account gets its username as its name.
StoredUser account(const std::string& name, const std::string& role, const std::string& password) {
    StoredUser u;
    u.id = "u-" + name;
    u.username = name;
    u.role = role;
    auto h = hash_password(password);
    u.password_hash = h->hash;
    u.password_updated_at = h->updated_at;
    return u;
}

// Fresh state for a test: three accounts, "admin" (role admin, no TOTP), "viewer" (role user, with
// dashboards) and "otp" (role admin, TOTP on). The handlers and authenticate() get it through env,
// while tests also reach into users, sessions and clock directly to set up a situation.
class AuthTest : public ::testing::Test {
protected:
    AuthTest()
        : users({account("admin", "admin", "admin-password"), user_with_dashboards(), totp_user()},
                dir.file("users.json")),
          sessions(dir.file("run/tavik-app-sessions"), clock),
          env{app_lock, users, sessions, basic_seen, deny_seen, clock, [this](std::string_view p) { return model_get(p); }} {}

    // The dashboard keys are picked for their edge cases: "d%31" is the percent-encoded spelling
    // of "d1" with a different access, and "ghost" has no entry in the model.
    static StoredUser user_with_dashboards() {
        StoredUser u = account("viewer", "user", "viewer-password");
        u.dashboards = DashboardMap{{"d1", "read"}, {"d2", "write"}, {"d%31", "write"}, {"ghost", "read"}};
        return u;
    }
    // The last two TOTP settings stay empty, so the defaults apply; the window test shows that
    // these accept a code one step early or late.
    static StoredUser totp_user() {
        StoredUser u = account("otp", "admin", "otp-password");
        u.totp = Totp{true, std::string(kRfcSecret), std::nullopt, std::nullopt};
        return u;
    }

    // Looks the path up as a JSON pointer in the model member at the time of the call, so a test
    // that replaces the model changes what env.model_get answers from then on. The check with
    // contains() turns a missing path into an error result where at() would throw.
    Result<json> model_get(std::string_view p) {
        json::json_pointer ptr{std::string(p)};
        if (!model.contains(ptr)) return err("The path is not accessible.");
        return model.at(ptr);
    }

    // Runs the whole authentication layer for a session token. The default route, GET on
    // /tavik/users, is open to both roles, so a refusal there comes from the credentials and not
    // from the role rules.
    AuthOutcome bearer(const std::string& token, std::string_view method = "GET",
                       std::string_view path = "/tavik/users") {
        return authenticate(env, "Bearer " + token, "10.0.0.9", method, path);
    }
    AuthOutcome basic(const std::string& user, const std::string& password, std::string_view method = "GET",
                      std::string_view path = "/tavik/users", const std::string& ip = "10.0.0.9") {
        return authenticate(env, "Basic " + base64_encode(user + ":" + password), ip, method, path);
    }
    // Opens a session without any login, so a test chooses for itself whether the second factor
    // counts as passed. It needs a working monotonic clock, since the result is dereferenced
    // unchecked.
    std::string token_for(const std::string& name, bool totp_passed = false) {
        return *sessions.create_session(name, totp_passed);
    }

    // The order of these members matters, because C++ initializes them in the order of
    // declaration: the stores need the directory and the clock, and env holds references to nearly
    // everything above it.
    TempDir dir;
    FakeClock clock;
    std::shared_mutex app_lock;
    UserStore users;
    SessionStore sessions;
    // A successful Basic login is audited again for the same user and address after 28800 s, and a
    // denial for the same area after 600 s; the tests below advance the clock by exactly these
    // periods.
    AuditDedup basic_seen{28800, 0};
    AuditDedup deny_seen{600, 1024};
    // The orders are chosen to test sorting: d0 and d2 share order 1, d1 comes after them with 2,
    // and d3 has an order that is not a number and no title.
    json model = json::parse(R"({"dashboards":{"conf":{"d1":{"title":"One","order":2},"d2":{"title":"Two","order":1},
                                   "d0":{"title":"Zero","order":1},"d3":{"order":"x"}}}})");
    AuthEnv env;
};

// True only for this very rejection; a passed outcome holds an AuthUser, for which get_if gives a
// null pointer and the answer is false.
bool rejected(const AuthOutcome& o, AuthRejection r) {
    auto* p = std::get_if<AuthRejection>(&o);
    return p && *p == r;
}

// --- TOTP -------------------------------------------------------------------

TEST(Totp, Rfc6238Vectors) {
    // The raw bytes that kRfcSecret spells in base32. The RFC lists codes of eight digits and the
    // expected ones here are their last six, so 94287082 at time 59 (step 1) becomes 287082.
    // Leading zeros must be kept, as in "081804".
    const std::string key = "12345678901234567890";
    const std::pair<uint64_t, const char*> vectors[] = {
        {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (const auto& [t, code] : vectors) EXPECT_EQ(totp_code(key, t / 30), code) << t;
}

// Walks one account through a series of codes, where each acceptance changes what the later lines
// may use. With the default window the codes of step 37037036 to 37037038 are possible at kNow;
// after one is accepted, its step and those just before it are spent.
TEST_F(AuthTest, TotpWindowFormatAndReplay) {
    const std::string now = code_at(kNow);
    EXPECT_TRUE(user_requires_totp(users, "otp"));
    EXPECT_FALSE(user_requires_totp(users, "admin"));
    for (const char* bad : {"05047", "0504711", "05047a", ""})
        EXPECT_FALSE(verify_totp(users, "otp", bad, at(kNow))) << bad;
    // Two steps ahead is outside the window. This is the fifth refusal in a row, yet the next line
    // passes, so codes of a wrong form cannot all count towards the lock that five wrong codes
    // bring.
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow, 2), at(kNow)));
    // Blanks around the code are ignored. The earlier step is tried first on purpose: once the
    // code of now has been accepted, this one would be refused.
    EXPECT_TRUE(verify_totp(users, "otp", "  " + code_at(kNow, -1) + "\t", at(kNow)));
    EXPECT_TRUE(verify_totp(users, "otp", now, at(kNow)));
    // Accepted once: the same code, and codes of earlier steps, are refused.
    EXPECT_FALSE(verify_totp(users, "otp", now, at(kNow)));
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow, -1), at(kNow)));
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow, 1), at(kNow)));
    // The code is the current one at kNow + 30, but its step 37037038 was already spent by the
    // line above, when it was still one step ahead.
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow + 30), at(kNow + 30)));
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow + 60), at(kNow + 60)));
    // A time before 1970 has no step, so even the code computed for it is refused.
    EXPECT_FALSE(verify_totp(users, "otp", code_at(-30), at(-30)));
    EXPECT_FALSE(verify_totp(users, "ghost", now, at(kNow)));
}

TEST_F(AuthTest, WrongCodesLockTheAccountsCodesForAGrowingWhile) {
    // The second account shares the secret, so the same code can show that locks and used codes
    // are kept per account.
    users.find_mut("admin")->totp = Totp{true, std::string(kRfcSecret), 1, std::nullopt};
    // A well-formed code from 100 steps ahead, far outside the window at every time used below.
    const std::string wrong = code_at(kNow + 3000);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(verify_totp(users, "otp", wrong, at(kNow)));
    // Four wrong codes cost nothing; the fifth locks for 30 s, even the right code.
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow), at(kNow)));
    // The success just before cleared the count of four, so it takes five new wrong codes to lock.
    // The lock runs from kNow + 30 to kNow + 60, and the following line tries it one second before
    // its end.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(verify_totp(users, "otp", wrong, at(kNow + 30)));
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow + 59), at(kNow + 59)));
    // Another account is not slowed.
    EXPECT_TRUE(verify_totp(users, "admin", code_at(kNow + 59), at(kNow + 59)));
    // Each further wrong code doubles the lock: 60 s, then 120 s.
    EXPECT_FALSE(verify_totp(users, "otp", wrong, at(kNow + 60)));
    // Refusals during a lock neither count nor prolong it. The wrong code at +60 locked until
    // +120, so this right code at +119 is too early; if it counted as well, the later times in
    // this test would no longer fit.
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow + 119), at(kNow + 119)));
    EXPECT_FALSE(verify_totp(users, "otp", wrong, at(kNow + 120)));
    // Still locked, by the wrong code at +120 that lasts until +240. Times +239 and +240 lie in
    // the same step, so the code refused here is the very one accepted one second later: a refusal
    // under a lock does not use a code up.
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow + 239), at(kNow + 239)));
    // A right code once the lock has passed clears the count.
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow + 240), at(kNow + 240)));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(verify_totp(users, "otp", wrong, at(kNow + 270)));
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow + 270), at(kNow + 270)));
}

// The lock is timed on the monotonic clock: a wall clock set back does not
// lengthen it, one set ahead does not end it.
TEST_F(AuthTest, WrongCodeLockIgnoresWallClockSteps) {
    struct Case {
        int64_t step_secs;    // the wall clock set by this much after the lock
        uint64_t after_secs;  // then this much time passes
        int status;           // the right code of the wall clock then
    };
    // After the lock of 30 s, only after_secs decides. Setting the wall clock back by 600 s still
    // frees the account after 31 s, and setting it ahead by 3600 s does not help after 1 s. The
    // last case shows that 29 s without any step are too few.
    const Case cases[] = {{-600, 31, 200}, {-900, 31, 200}, {3600, 1, 401}, {3600, 31, 200}, {0, 29, 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step_secs);
        SCOPED_TRACE(c.after_secs);
        users.totp_uses().clear();
        clock.wall = kNow;
        const std::string wrong = code_at(kNow + 3000);
        // Five wrong codes set the lock; the sixth is refused while it runs and must leave its end
        // alone.
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(totp_login_handler(env, {"otp", "otp-password", wrong}, "ip").status, 401);
        // The wall clock jumps first, with the monotonic clock standing still, and then both run
        // on together. The code tried next is the one for the changed wall time, so only the lock
        // can refuse it.
        clock.wall += c.step_secs;
        clock.advance_secs(c.after_secs);
        EXPECT_EQ(totp_login_handler(env, {"otp", "otp-password", code_at(clock.wall)}, "ip").status, c.status);
    }
}

// The rule that earlier steps are spent must not apply to a step accepted far ahead. Otherwise one
// login with the clock a day fast would shut the user out until real time caught up, a whole day
// later.
TEST_F(AuthTest, ClockSetBackAfterALoginAheadLocksNobodyOut) {
    for (const int64_t ahead : {int64_t{86400}, int64_t{30} * 86400}) {
        SCOPED_TRACE(ahead);
        users.totp_uses().clear();
        const int64_t later = kNow + ahead + 3000;
        EXPECT_TRUE(verify_totp(users, "otp", code_at(later), at(later)));
        // The clock is put right: the codes of now are the ones that work.
        const int64_t now = kNow + 3000;
        EXPECT_TRUE(verify_totp(users, "otp", code_at(now), at(now)));
        // Given again it is refused, as often as it comes, but it is no guess:
        // the next code still works and no lock follows.
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(verify_totp(users, "otp", code_at(now), at(now + 1)));
        EXPECT_TRUE(verify_totp(users, "otp", code_at(now + 30), at(now + 30)));
        EXPECT_EQ(users.totp_uses()["u-otp"].failures, 0u);
    }
}

// Every check uses a step of its own that is later than the last accepted one, so a refusal is due
// to the secret or the window under test and not to a code already used.
TEST_F(AuthTest, TotpSecretFormsAndSkew) {
    Totp& t = *users.find_mut("otp")->totp;
    t.secret_base32 = "gezd gnbv gy3t qojq gezd gnbv gy3t qojq";
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow), at(kNow)));
    t.secret_base32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====";
    // Lower case and blanks in a stored secret are accepted, but padding is not: with "=" at the
    // end, even the right code is refused.
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow + 30), at(kNow + 30)));
    t.secret_base32 = kRfcSecret;
    t.skew = 0;
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow + 600, -1), at(kNow + 600)));
    // The time is step +30 from kNow and the code that of step +20, ten back and just inside the
    // limit. The next line is at step +66 with a code of +55: later than +20 and so unused, but
    // eleven back and refused.
    t.skew = 1000;  // taken as 10
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow + 900, -10), at(kNow + 900)));
    EXPECT_FALSE(verify_totp(users, "otp", code_at(kNow + 2000, -11), at(kNow + 2000)));
    // verify_totp does not look at "enabled"; user_requires_totp does.
    t.enabled = false;
    EXPECT_FALSE(user_requires_totp(users, "otp"));
    EXPECT_TRUE(verify_totp(users, "otp", code_at(kNow + 3000), at(kNow + 3000)));
}

// --- Sessions ---------------------------------------------------------------

TEST_F(AuthTest, SessionLifecycleAndFiles) {
    const std::string token = token_for("admin");
    EXPECT_EQ(token.size(), 43u);
    const std::string file = sessions.dir() + "/" + session_file_name(token);
    struct stat st{};
    ASSERT_EQ(::stat(sessions.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The expiry is wall time, 1111111111 + 28800 = 1111139911. The file name comes from the token
    // by way of session_file_name(), and the next line checks that the token itself is not written
    // inside the file.
    EXPECT_EQ(*read_file(file), R"({"u":"admin","tp":false,"ex":1111139911})");
    EXPECT_EQ(read_file(file)->find(token), std::string::npos);

    // Each request renews memory and file.
    clock.advance_secs(28000);
    ASSERT_TRUE(sessions.lookup(token));
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(clock.wall) + 28800);
    // The lifetime counts from the last request, not from the login: this lookup comes 56799 s
    // after the session began and passes, as the one before it renewed the session. An idle time
    // of exactly 28800 s ends it and takes the file along.
    clock.advance_secs(28799);
    EXPECT_TRUE(sessions.lookup(token));
    clock.advance_secs(28800);
    EXPECT_FALSE(sessions.lookup(token));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Follows the split between lookup(), which may touch the disk, and try_lookup(), which answers
// Busy when it would have to. Removing the file by hand makes a write visible: if the file is
// back, it was written.
TEST_F(AuthTest, SessionFileIsWrittenOnlyWhenItsContentChanges) {
    const std::string token = token_for("admin");
    const std::string file = sessions.dir() + "/" + session_file_name(token);
    SessionStore::Found found;
    // Within the same second the expiry in the file stays: no write, and the
    // worker may answer from memory.
    std::filesystem::remove(file);
    ASSERT_TRUE(sessions.lookup(token));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(sessions.try_lookup(token, found), SessionStore::Quick::Found);
    EXPECT_EQ(found.username, "admin");
    // A second later the file is due: the worker hands over, lookup writes it.
    clock.advance_secs(1);
    // The expiry that the file should hold has moved by one second, so the session is live but its
    // file is out of date, and writing it is work for lookup().
    EXPECT_EQ(sessions.try_lookup(token, found), SessionStore::Quick::Busy);
    ASSERT_TRUE(sessions.lookup(token));
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(clock.wall) + 28800);
    EXPECT_EQ(sessions.try_lookup(token, found), SessionStore::Quick::Found);

    // A write that fails is tried again by the next request, never taken as done.
    clock.advance_secs(1);
    std::filesystem::remove(file);
    // A directory under the file's name makes replacing the file fail, whatever rights the test
    // runs with. The session itself must survive that, as the next line shows.
    std::filesystem::create_directory(file);
    ASSERT_TRUE(sessions.lookup(token));
    std::filesystem::remove(file);
    // The clock has not moved since the failed write, so Busy can only mean that the store still
    // holds the write as due.
    EXPECT_EQ(sessions.try_lookup(token, found), SessionStore::Quick::Busy);
    ASSERT_TRUE(sessions.lookup(token));
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(clock.wall) + 28800);

    // Tokens only on disk (or nowhere) are never answered from memory.
    EXPECT_EQ(sessions.try_lookup(std::string(43, 'x'), found), SessionStore::Quick::Busy);
    // Once the earliest expiry has passed, expired sessions go first.
    const std::string other = token_for("viewer");
    const std::string other_file = sessions.dir() + "/" + session_file_name(other);
    clock.advance_secs(28800);
    // At 28800 s both older sessions are over, and clearing them away includes deleting files,
    // which the quick path leaves to others. Creating the next session does it, so one session is
    // left and both files are gone.
    EXPECT_EQ(sessions.try_lookup(other, found), SessionStore::Quick::Busy);
    const std::string fresh = token_for("admin");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(other_file));
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.lookup(fresh));
}

// Compares the two ways in for the same header: where try_authenticate() gives an outcome,
// authenticate() must give an equal one, and where a file or a password hash is needed it must
// give none.
TEST_F(AuthTest, WorkerCheckGivesTheSameOutcomeOrHandsOver) {
    const std::string admin = token_for("admin");
    const std::string viewer = token_for("viewer");
    const std::string otp_no_code = token_for("otp");
    struct Case {
        std::optional<std::string> header;
        std::string method;
        bool handed_over;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "GET", false},
        {"Token abc", "GET", false},
        {"Bearer " + admin, "GET", false},
        {"Bearer " + viewer, "PUT", false},  // refused by the role rules
        {"Bearer " + otp_no_code, "GET", false},
        {"Bearer " + std::string(43, 'n'), "GET", true},  // maybe on disk
        {"Basic " + base64_encode("admin:secret"), "GET", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)") + " " + c.method);
        std::optional<std::string_view> header;
        if (c.header) header = *c.header;
        // The quick call goes first, so its answer cannot profit from anything the full call
        // loaded or renewed.
        auto quick = try_authenticate(env, header, c.method, "/tavik/users");
        ASSERT_EQ(!quick, c.handed_over);
        if (!quick) continue;
        AuthOutcome full = authenticate(env, header, "10.0.0.9", c.method, "/tavik/users");
        // An equal index means the same kind of outcome, passed or rejected; the two branches
        // after it then compare what is inside.
        ASSERT_EQ(quick->index(), full.index());
        if (auto* r = std::get_if<AuthRejection>(&full)) {
            EXPECT_TRUE(rejected(*quick, *r));
        }
        if (auto* u = std::get_if<AuthUser>(&full)) {
            EXPECT_EQ(std::get<AuthUser>(*quick).username, u->username);
        }
    }
    // The application lock held for writing: hand over instead of waiting.
    std::unique_lock writer(app_lock);
    // This same thread holds the lock, so a quick path that waited for it would hang here instead
    // of failing. The token is a valid one that got an outcome above, which leaves the lock as the
    // reason.
    EXPECT_FALSE(try_authenticate(env, "Bearer " + admin, "GET", "/tavik/users"));
}

// A second SessionStore on the same directory plays the restarted program: it starts with no
// session in memory and knows only what the files say.
TEST_F(AuthTest, SessionsSurviveRestartWithTheirRemainingTime) {
    const std::string token = token_for("admin", true);
    const std::string file = sessions.dir() + "/" + session_file_name(token);
    clock.advance_secs(100);
    SessionStore restarted(sessions.dir(), clock);
    auto found = restarted.lookup(token);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->username, "admin");
    EXPECT_TRUE(found->totp_passed);
    // Restored, not renewed: it ends at the file's "ex".
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(kNow) + 28800);
    // With the 100 s from above this makes 28800 s since the login. The lookup after the restart
    // did not renew the session, so it ends here and not 100 s later.
    clock.advance_secs(28700);
    EXPECT_FALSE(restarted.lookup(token));

    // Expired file: refused and deleted. Unparsable file: refused and kept.
    const std::string old = token_for("admin");
    const std::string old_file = sessions.dir() + "/" + session_file_name(old);
    clock.advance_secs(28800);
    SessionStore again(sessions.dir(), clock);
    EXPECT_FALSE(again.lookup(old));
    EXPECT_FALSE(std::filesystem::exists(old_file));
    const std::string junk = std::string(43, 'j');
    // Text that is not JSON, a missing expiry, a negative one and one that is not an integer. All
    // are refused, and a lookup leaves the file in place; removing such files is left to
    // remove_stale_files().
    for (const char* text : {"not json", R"({"u":"admin","tp":false})", R"({"u":"admin","tp":false,"ex":-5})",
                             R"({"u":"admin","tp":false,"ex":1.5e12})"}) {
        ASSERT_TRUE(write_file_atomic(sessions.dir() + "/" + session_file_name(junk), text).ok());
        EXPECT_FALSE(again.lookup(junk)) << text;
        EXPECT_TRUE(std::filesystem::exists(sessions.dir() + "/" + session_file_name(junk)));
    }
    // A symbolic link in the session directory is never followed.
    const std::string linked = std::string(43, 'l');
    // The target is a well-formed session of an admin with an expiry far in the future, so being a
    // link is the only reason left to refuse it.
    ASSERT_TRUE(write_file_atomic(dir.file("elsewhere"), R"({"u":"admin","tp":true,"ex":99999999999})").ok());
    std::filesystem::create_symlink(dir.file("elsewhere"), sessions.dir() + "/" + session_file_name(linked));
    EXPECT_FALSE(again.lookup(linked));
}

// A file written in place and cut short by a crash would lose the session, so the new content must
// arrive as a new file under the old name. A hard link made beforehand keeps the old file
// reachable and shows whether it was touched.
TEST_F(AuthTest, SessionFileIsReplacedWholeNeverRewrittenInPlace) {
    const std::string token = token_for("admin");
    const std::string file = sessions.dir() + "/" + session_file_name(token);
    const std::string before = *read_file(file);
    // A name for the old file: a write in place would change what it shows too.
    const std::string old_name = dir.file("old-session");
    ASSERT_EQ(::link(file.c_str(), old_name.c_str()), 0);
    clock.advance_secs(5);
    ASSERT_TRUE(sessions.lookup(token));
    EXPECT_EQ(*read_file(old_name), before);
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(clock.wall) + 28800);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Session file names are 64 characters long. A temporary file left behind by the replacement
    // would have a longer name and fail this.
    for (const auto& entry : std::filesystem::directory_iterator(sessions.dir()))
        EXPECT_EQ(entry.path().filename().string().size(), 64u) << entry.path();
}

// Cleaning up at start goes by name first and content second: names that look like session files
// or their temporary files are judged, others stay untouched. Unlike lookup(), it also deletes
// files that cannot be parsed.
TEST_F(AuthTest, StartUpRemovesSessionFilesThatCanNeverBeUsed) {
    const std::string ending = token_for("viewer");
    clock.advance_secs(100);
    const std::string live = token_for("admin");
    clock.advance_secs(28700);  // "ending" expires now, "live" later
    const std::string d = sessions.dir();
    auto session_path = [&](const std::string& token) { return d + "/" + session_file_name(token); };
    auto plant = [&](const std::string& name, const std::string& text) { std::ofstream(d + "/" + name) << text; };
    const std::string hex(64, 'a');
    plant(std::string(64, '1'), "");  // a write cut short
    plant(std::string(64, '2'), R"({"u":"admin","tp":false})");
    // 5000 blanks: longer than any session file the store writes, and without any JSON in it.
    plant(std::string(64, '3'), std::string(5000, ' '));
    // Opening a pipe without a writer for reading normally blocks, and reading the link to
    // /dev/zero planted next would not come to an end. Both must be recognized without reading
    // them as plain files, or the program would hang at start.
    ASSERT_EQ(::mkfifo((d + "/" + std::string(64, '4')).c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", d + "/" + std::string(64, '5'));
    // A temporary file as a crash leaves it: a dot, the 64-character name, two numbers and ".tmp".
    // The list of kept names holds near misses of this form and of the plain one, such as 63
    // characters, upper case or a further suffix.
    plant("." + std::string(64, '6') + ".1.0.tmp", "half a session");
    // Not ours: other names stay whatever they hold.
    const std::vector<std::string> kept = {"notes", std::string(63, 'a'), std::string(64, 'A'), hex + ".bak",
                                           "x.tmp", ".1.0.tmp", "." + hex + ".1.0.tmp.orig",
                                           ".notes.1.0.tmp", "." + std::string(63, 'a') + ".1.0.tmp"};
    for (const auto& name : kept) plant(name, "");
    // The name fits a session file, but it is a directory and has to stay.
    std::filesystem::create_directory(d + "/" + std::string(64, 'b'));

    SessionStore restarted(d, clock);
    test_support::StdCapture cap;
    // Seven names are gone afterwards: the expired session, the five planted under plain names and
    // the temporary file. The count is 6, so it is not simply the number of names removed.
    EXPECT_EQ(restarted.remove_stale_files(), 6u);
    cap.restore();
    EXPECT_NE(cap.out().find("[auth] removed 6 expired or unreadable session file(s)\n"), std::string::npos)
        << cap.out();
    EXPECT_TRUE(std::filesystem::exists(session_path(live)));
    EXPECT_FALSE(std::filesystem::exists(session_path(ending)));
    for (char c : {'1', '2', '3', '4', '5'})
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d + "/" + std::string(64, c)))) << c;
    EXPECT_FALSE(std::filesystem::exists(d + "/." + std::string(64, '6') + ".1.0.tmp"));
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(d + "/" + name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(d + "/" + std::string(64, 'b')));
    EXPECT_TRUE(restarted.lookup(live));
}

// Revoking must reach the files too. If it cleared only memory, the next lookup would restore the
// session from its file, and a3, which this store has not seen yet, would not be found at all.
TEST_F(AuthTest, RevokeEndsMemoryAndFileSessionsOfOneUserOnly) {
    const std::string a1 = token_for("admin");
    const std::string a2 = token_for("admin");
    const std::string v = token_for("viewer");
    // A session known only from its file (written before a restart).
    SessionStore before_restart(sessions.dir(), clock);
    const std::string a3 = *before_restart.create_session("admin", false);
    sessions.revoke_user_sessions("admin");
    for (const auto& t : {a1, a2, a3}) {
        EXPECT_FALSE(sessions.lookup(t));
        EXPECT_FALSE(std::filesystem::exists(sessions.dir() + "/" + session_file_name(t)));
    }
    EXPECT_TRUE(sessions.lookup(v));
}

// --- Authentication layer and role rules -------------------------------------

TEST_F(AuthTest, HeaderForms) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_authorization(std::nullopt)));
    // Among these, "dXNlcg==" decodes to "user", which has no colon, and "/w==Og==" has padding in
    // the middle. A header that cannot be used reads as no header, so the caller gets the plain
    // 401.
    for (const char* h : {"Token abc", "Bearer", "Basic !!!!", "Basic dXNlcg==", "BearerX abc", "Basic /w==Og=="}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_authorization(h))) << h;
    }
    auto b = parse_authorization("bEaReR tok en");
    ASSERT_TRUE(std::holds_alternative<BearerToken>(b));
    EXPECT_EQ(std::get<BearerToken>(b).token, "tok en");
    // The first colon ends the username, and the rest, further colons included, is the password:
    // "us" and "er:pa:ss".
    auto c = parse_authorization("basic " + base64_encode("us:er:pa:ss"));
    ASSERT_TRUE(std::holds_alternative<BasicCredentials>(c));
    EXPECT_EQ(std::get<BasicCredentials>(c).username, "us");
    EXPECT_EQ(std::get<BasicCredentials>(c).password, "er:pa:ss");
}

// Checks who the layer lets in, by token and by password. A session remembers whether the second
// factor was passed, while Basic credentials have no place for a code, which is why a user with
// TOTP cannot use them.
TEST_F(AuthTest, BearerAndBasicOutcomes) {
    EXPECT_TRUE(rejected(authenticate(env, std::nullopt, "1.1.1.1", "GET", "/api"), AuthRejection::Unauthorized));
    EXPECT_TRUE(rejected(bearer("unknown"), AuthRejection::Unauthorized));
    auto ok = bearer(token_for("admin"));
    ASSERT_TRUE(std::holds_alternative<AuthUser>(ok));
    EXPECT_EQ(std::get<AuthUser>(ok).id, "u-admin");
    EXPECT_EQ(std::get<AuthUser>(ok).role, "admin");

    // A password-only session of a TOTP user is refused; a TOTP one passes.
    EXPECT_TRUE(rejected(bearer(token_for("otp", false)), AuthRejection::Unauthorized));
    EXPECT_TRUE(std::holds_alternative<AuthUser>(bearer(token_for("otp", true))));
    // Basic credentials never pass for a TOTP user.
    EXPECT_TRUE(rejected(basic("otp", "otp-password"), AuthRejection::TotpRequired));
    EXPECT_TRUE(rejected(basic("admin", "wrong"), AuthRejection::Unauthorized));
    EXPECT_TRUE(std::holds_alternative<AuthUser>(basic("admin", "admin-password")));

    // Disabled after login: 401, not 403.
    const std::string viewer = token_for("viewer");
    // The session stays in the store; it is the account, looked up again on the request, that no
    // longer passes.
    users.find_mut("viewer")->enabled = false;
    EXPECT_TRUE(rejected(bearer(viewer), AuthRejection::Unauthorized));
}

TEST_F(AuthTest, BasicAuditOncePerUserAndAddress) {
    // Eight calls leave six entries. The three equal successes make one, the same address in its
    // IPv6-mapped form counts as another, both wrong passwords and the unknown user are written
    // one by one, and after 28800 s the first success is written again.
    const size_t before = audit_entries().size();
    for (int i = 0; i < 3; ++i) (void)basic("admin", "admin-password", "GET", "/tavik/users", "10.1.1.1");
    (void)basic("admin", "admin-password", "GET", "/tavik/users", "::ffff:10.1.1.1");
    (void)basic("admin", "wrong", "GET", "/tavik/users", "10.1.1.1");
    (void)basic("admin", "wrong", "GET", "/tavik/users", "10.1.1.1");
    (void)basic("nobody", "x", "GET", "/tavik/users", "10.1.1.1");
    clock.advance_secs(28800);
    (void)basic("admin", "admin-password", "GET", "/tavik/users", "10.1.1.1");
    auto entries = audit_entries();
    ASSERT_EQ(entries.size() - before, 6u);
    EXPECT_EQ(entries[0].at("m"), "basic");
    EXPECT_EQ(entries[1].at("r"), "unknown");
    // An unknown name has no account id, so the entry carries no "u"; the wrong password for a
    // known account does.
    EXPECT_FALSE(entries[1].contains("u"));
    EXPECT_EQ(entries[2].at("r"), "password");
    EXPECT_EQ(entries[2].at("u"), "u-admin");
    EXPECT_EQ(entries[3].at("r"), "password");
    EXPECT_EQ(entries[4].at("ip"), "::ffff:10.1.1.1");
    EXPECT_EQ(entries[5].at("ip"), "10.1.1.1");
    EXPECT_EQ(entries[5].at("a"), "ok");
}

// Calls the role rules directly, without credentials. Paths are compared segment by segment in
// their raw form: a percent escape is not decoded, so "d%32" does not open "d2".
TEST_F(AuthTest, RoleRules) {
    struct Case {
        const char* user;
        const char* method;
        const char* path;
        bool allowed;
    };
    users.find_mut("viewer")->dashboards->erase("ghost");
    // Role names are compared exactly. "Admin" with a capital is not the admin role and has to be
    // treated as having no more rights, where a comparison without regard to case would open the
    // audit log.
    StoredUser capital = account("capital", "Admin", "capital-password");
    auto list = users.users();
    list.push_back(capital);
    users.replace_users(list);
    // For a plain user, read access to a dashboard covers GET and HEAD on it and below it, and
    // write access adds PATCH, but only at "cmd" or below. Dashboards not in the user's map, the
    // list above them and the rest of the model are closed.
    const Case cases[] = {
        {"admin", "DELETE", "/tavik/wireguard", true},
        {"capital", "GET", "/tavik/audit-log", false},
        {"viewer", "GET", "/tavik/users", true},
        {"viewer", "PUT", "//tavik//users/", true},
        {"viewer", "HEAD", "/tavik/users", false},
        {"viewer", "GET", "/tavik/audit-log", false},
        {"viewer", "DELETE", "/tavik/wireguard", false},
        {"viewer", "PATCH", "/api/net/conf", false},
        {"viewer", "GET", "/api/dashboards/status/d1", true},
        {"viewer", "HEAD", "/api/dashboards/status/d1/a/b", true},
        {"viewer", "PATCH", "/api/dashboards/status/d1/cmd", false},
        {"viewer", "PATCH", "/api/dashboards/status/d2/cmd", true},
        {"viewer", "PATCH", "/api/dashboards/status/d2/cmd/x", true},
        // An empty segment stays in the model pointer: "//dashboards/..." is not the dashboard.
        {"viewer", "PATCH", "/api//dashboards/status/d2/cmd/x", false},
        {"viewer", "GET", "/api/dashboards//status/d1", false},
        {"viewer", "PATCH", "/api/dashboards/status/d2", false},
        {"viewer", "PATCH", "/api/dashboards/status/d2/other", false},
        {"viewer", "GET", "/api/dashboards/status/d3", false},
        {"viewer", "GET", "/api/dashboards/status", false},
        {"viewer", "GET", "/api/dashboards/status/d%32", false},
        // The key "d%31" matches as written but would be written as "d1".
        {"viewer", "PATCH", "/api/dashboards/status/d%31/cmd", false},
    };
    for (const auto& c : cases) {
        auto o = authorize_request(users, c.user, c.method, c.path, deny_seen, clock);
        EXPECT_EQ(std::holds_alternative<AuthUser>(o), c.allowed) << c.user << " " << c.method << " " << c.path;
        if (!c.allowed) {
            EXPECT_TRUE(rejected(o, AuthRejection::Forbidden)) << c.path;
        }
    }
}

TEST_F(AuthTest, DenialsAuditedOncePerArea) {
    const size_t before = audit_entries().size();
    // The calls alternate between two paths below the same dashboard. One entry for all ten shows
    // that the denial is remembered by area and not by full path; the first call, with i = 0,
    // gives the path that is written.
    for (int i = 0; i < 10; ++i) {
        (void)authorize_request(users, "viewer", "GET", i % 2 ? "/api/dashboards/status/d3/b" : "/api/dashboards/status/d3/a",
                                deny_seen, clock);
    }
    clock.advance_secs(600);
    (void)authorize_request(users, "viewer", "GET", "/api/dashboards/status/d3/b", deny_seen, clock);
    auto entries = audit_entries();
    ASSERT_EQ(entries.size() - before, 2u);
    EXPECT_EQ(entries[1], (json{{"t", entries[1].at("t")}, {"e", "deny"}, {"u", "u-viewer"}, {"m", "GET"},
                                {"p", "/api/dashboards/status/d3/a"}}));
    EXPECT_EQ(entries[0].at("p"), "/api/dashboards/status/d3/b");

    // A period of 600 s and room for three keys, with times in milliseconds: key "0" at 1000 is
    // one second later and still within its period. The fourth key finds the map full, so the map
    // is emptied and then holds that one key.
    AuditDedup small(600, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(small.first_in_period("u", std::to_string(i), 0));
    EXPECT_FALSE(small.first_in_period("u", "0", 1000));
    EXPECT_TRUE(small.first_in_period("u", "3", 1000));  // full: starts over
    EXPECT_EQ(small.size(), 1u);
}

// JSON text has to be valid UTF-8, so the stray byte 0xD1 is replaced by the character U+FFFD (EF
// BF BD) before the entry is written. Without that, a caller could keep a denial out of the log by
// the choice of path.
TEST_F(AuthTest, DenialOfATargetThatIsNotUtf8IsStillAudited) {
    // The server takes raw bytes above 0x7F in a request target.
    const size_t before = audit_entries().size();
    (void)authorize_request(users, "viewer", "GET", "/tavik/x\xD1y", deny_seen, clock);
    auto entries = audit_entries();
    ASSERT_EQ(entries.size() - before, 1u);
    EXPECT_EQ(entries[0].at("p"), "/tavik/x\xEF\xBF\xBDy");
}

// --- Login, TOTP and password endpoints ---------------------------------------

json body_of(const http::Response& r) { return json::parse(r.body); }

// A wrong password and an unknown user get the same answer, so the reply does not tell which names
// exist; the audit log does keep them apart.
TEST_F(AuthTest, PasswordLogin) {
    const size_t before = audit_entries().size();
    auto wrong = login_handler(env, {"admin", "nope"}, "10.0.0.1");
    auto unknown = login_handler(env, {"ghost", "nope"}, "10.0.0.1");
    for (const auto& r : {wrong, unknown}) {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(body_of(r), (json{{"error", "invalid_credentials"}}));
    }
    auto otp = login_handler(env, {"otp", "otp-password"}, "10.0.0.1");
    EXPECT_EQ(otp.status, 401);
    EXPECT_EQ(body_of(otp), (json{{"totp_required", true}}));

    auto ok = login_handler(env, {"viewer", "viewer-password"}, "10.0.0.1");
    ASSERT_EQ(ok.status, 200);
    const json answer = body_of(ok);
    EXPECT_EQ(answer.at("expires_in_seconds"), 28800);
    EXPECT_EQ(answer.at("role"), "user");
    // Sorted by the model's order: d2 with 1, then d1 with 2. The keys the model does not know
    // follow, sorted by id, and show their id as the title.
    EXPECT_EQ(answer.at("dashboards"), json::parse(R"([
        {"access":"write","id":"d2","title":"Two"},{"access":"read","id":"d1","title":"One"},
        {"access":"write","id":"d%31","title":"d%31"},{"access":"read","id":"ghost","title":"ghost"}])"));
    EXPECT_TRUE(std::holds_alternative<AuthUser>(bearer(answer.at("token").get<std::string>())));
    auto entries = audit_entries();
    // Four logins but three entries: the right password of a TOTP user is only half a login, so it
    // counts neither as a success nor as a failure.
    ASSERT_EQ(entries.size() - before, 3u);
    EXPECT_EQ(entries[0].at("m"), "login");
    EXPECT_EQ(entries[1].at("r"), "unknown");
    EXPECT_EQ(entries[2].at("r"), "password");
}

// An admin has no dashboard map and gets write access to whatever the model lists. The tie between
// d0 and d2 is settled by id, since by title "Two" would come before "Zero", and d3 without a
// usable order goes last. A model without dashboards gives an empty list, not an error.
TEST_F(AuthTest, LoginDashboardsOfAnAdmin) {
    auto list = login_dashboards(users, "admin", env.model_get);
    std::vector<std::string> ids;
    for (const auto& d : list) {
        ids.push_back(d.id);
        EXPECT_EQ(d.access, "write");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"d0", "d2", "d1", "d3"}));
    model = json::object();
    EXPECT_TRUE(login_dashboards(users, "admin", env.model_get).empty());
}

// One walk through the life of a second factor, in which the steps build on each other: the login
// spends the code of kNow, so disabling further down needs the code of the next step.
TEST_F(AuthTest, TotpLoginSetupAndDisable) {
    EXPECT_EQ(totp_login_handler(env, {"admin", "admin-password", "000000"}, "ip").status, 401);
    EXPECT_EQ(body_of(totp_login_handler(env, {"admin", "admin-password", "000000"}, "ip")),
              (json{{"error", "totp_not_required"}}));
    // A wrong password is answered with an empty body before the code is looked at, so this right
    // code is not spent and can still be used by the login below.
    EXPECT_EQ(totp_login_handler(env, {"otp", "bad", code_at(kNow)}, "ip").body, "");
    EXPECT_EQ(body_of(totp_login_handler(env, {"otp", "otp-password", "123456"}, "ip")),
              (json{{"error", "invalid_totp"}}));
    auto ok = totp_login_handler(env, {"otp", "otp-password", code_at(kNow)}, "ip");
    ASSERT_EQ(ok.status, 200);
    const std::string token = body_of(ok).at("token");
    EXPECT_TRUE(std::holds_alternative<AuthUser>(bearer(token)));

    // A second enrolment needs the current code; without one nothing changes.
    auto again = totp_setup_handler(env, {"otp", "otp-password", std::nullopt});
    EXPECT_EQ(body_of(again), (json{{"error", "totp_required"}}));
    EXPECT_EQ(users.find("otp")->totp->secret_base32, kRfcSecret);

    // Enrolment of a user without TOTP.
    auto setup = totp_setup_handler(env, {"admin name", "admin-password", std::nullopt});
    EXPECT_EQ(setup.status, 401);  // unknown user
    // The password is enough here because the account has no TOTP yet; with TOTP active, the call
    // above was refused without the current code, as a stolen password could otherwise replace the
    // secret.
    setup = totp_setup_handler(env, {"admin", "admin-password", std::nullopt});
    ASSERT_EQ(setup.status, 200);
    const json s = body_of(setup);
    const std::string secret = s.at("secret_base32");
    // 32 characters of 5 bits each, so a secret of 160 bits.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    EXPECT_EQ(s.at("issuer"), "Tavik APP");
    EXPECT_EQ(s.at("otpauth_url"), "otpauth://totp/Tavik%20APP:admin?secret=" + secret +
                                       "&issuer=Tavik%20APP&digits=6&period=30");
    EXPECT_EQ(users.find("admin")->totp->skew, 1u);
    // The setup takes effect at once: from here on the account needs a code to log in.
    EXPECT_TRUE(user_requires_totp(users, "admin"));
    EXPECT_EQ(percent_encode("a b/\xc3\xa9-._~"), "a%20b%2F%C3%A9-._~");
    // The update client's release path segments.
    EXPECT_EQ(percent_encode("1.2.3-rc_1~x"), "1.2.3-rc_1~x");
    EXPECT_EQ(percent_encode("a/b c?%"), "a%2Fb%20c%3F%25");

    // Disable with a valid code: 204, secret gone, tokens end.
    const std::string next = code_at(kNow, 1);
    EXPECT_EQ(body_of(totp_disable_handler(env, {"otp", "otp-password", std::nullopt})),
              (json{{"error", "totp_required"}}));
    EXPECT_EQ(body_of(totp_disable_handler(env, {"otp", "otp-password", std::string("000000")})),
              (json{{"error", "invalid_totp"}}));
    // Uses the code one step ahead, which the window allows, because the code of now went to the
    // login. A missing code and a wrong one, tried just before, read differently: "totp_required"
    // and "invalid_totp".
    EXPECT_EQ(totp_disable_handler(env, {"otp", "otp-password", next}).status, 204);
    EXPECT_FALSE(users.find("otp")->totp->secret_base32.has_value());
    EXPECT_FALSE(users.find("otp")->totp->enabled);
    EXPECT_TRUE(rejected(bearer(token), AuthRejection::Unauthorized));
    // Reads the file again, so the change is known to be saved and not just made in memory.
    EXPECT_EQ(load_user_file(dir.file("users.json"))->find("otp")->totp->enabled, false);
}

// --- Clocks that jump or cannot be read -----------------------------------------

// 2040-01-01T00:00:00Z: past the end of a 32-bit time.
constexpr int64_t k2040 = 2208988800;

TEST_F(AuthTest, TotpLoginPast2038) {
    // RFC 6238 appendix B, T = 20000000000 (2603): 65353130 in eight digits.
    EXPECT_EQ(code_at(20000000000), "353130");
    EXPECT_TRUE(verify_totp(users, "otp", "353130", at(int64_t{20000000000})));
    // The check above accepted a step of the year 2603, so this login also depends on a far-ahead
    // step not blocking the codes of the present time.
    clock.wall = k2040;
    auto ok = totp_login_handler(env, {"otp", "otp-password", code_at(k2040)}, "ip");
    ASSERT_EQ(ok.status, 200);
    // The code of step 0 (1970) is no code at all.
    EXPECT_EQ(totp_login_handler(env, {"otp", "otp-password", code_at(0)}, "ip").status, 401);
    EXPECT_TRUE(std::holds_alternative<AuthUser>(bearer(body_of(ok).at("token"))));
}

TEST_F(AuthTest, TotpIsRefusedWhileTheClockCannotBeRead) {
    clock.wall_broken = true;
    // Neither the code of now nor that of 1970 passes, and neither counts as a guess.
    for (const std::string& code : {code_at(kNow), code_at(0)}) {
        // Six rounds through the handler and through verify_totp() for two codes, far more than
        // the five wrong codes that lock an account. None of them may count, since without a time
        // there is no way to tell a right code from a wrong one.
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(body_of(totp_login_handler(env, {"otp", "otp-password", code}, "ip")),
                      (json{{"error", "invalid_totp"}}));
            EXPECT_FALSE(verify_totp(users, "otp", code, at(std::nullopt)));
        }
    }
    EXPECT_EQ(login_handler(env, {"otp", "otp-password"}, "ip").status, 401);
    // Nor does a clock before 1970 know the step.
    clock.wall_broken = false;
    // Dividing -1 by 30 gives 0, so a check without regard to the sign would take the code of step
    // 0 as the right one.
    clock.wall = -1;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(totp_login_handler(env, {"otp", "otp-password", code_at(0)}, "ip").status, 401);
    clock.wall = kNow;
    clock.wall_broken = true;
    // Neither a failure nor a lock was recorded, which is why the right code works as soon as the
    // clock can be read.
    EXPECT_EQ(users.totp_uses()["u-otp"].failures, 0u);
    EXPECT_EQ(users.totp_uses()["u-otp"].locked_until_ms, 0u);
    // The clock reads again: the code of now works at once.
    clock.wall_broken = false;
    EXPECT_EQ(totp_login_handler(env, {"otp", "otp-password", code_at(kNow)}, "ip").status, 200);
}

TEST_F(AuthTest, SessionChecksRefuseWhileTheClockCannotBeRead) {
    const std::string on_disk = token_for("admin");
    const std::string file = sessions.dir() + "/" + session_file_name(on_disk);
    // What a 32-bit clock read as 1970 once wrote.
    const std::string stale = std::string(43, 's');
    const std::string stale_file = sessions.dir() + "/" + session_file_name(stale);
    // The expiry 28800 is a lifetime counted from time 0. A program that took an unreadable clock
    // for 0 would find this session live.
    ASSERT_TRUE(write_file_atomic(stale_file, R"({"u":"admin","tp":true,"ex":28800})").ok());
    SessionStore restarted(sessions.dir(), clock);
    clock.wall_broken = true;
    // A file's expiry cannot be judged: no file is taken, none is removed.
    EXPECT_FALSE(restarted.lookup(on_disk));
    EXPECT_FALSE(restarted.lookup(stale));
    // Without a wall time, cleaning up must not delete anything: it could not tell live sessions
    // from expired ones, and one failed reading at start would log everybody out.
    EXPECT_EQ(restarted.remove_stale_files(), 0u);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(stale_file));
    // A clock before 1970 is no better.
    clock.wall_broken = false;
    // At -1 the expiry 28800 lies in the future, so a bare comparison would accept the stale file.
    clock.wall = -1;
    EXPECT_FALSE(restarted.lookup(stale));
    EXPECT_FALSE(restarted.lookup(on_disk));

    // A session in memory goes by the monotonic clock; its file is not written
    // without a wall time, and is written once the clock reads again.
    clock.wall_broken = true;
    // Login still works without a wall time, because a session in memory is timed on the monotonic
    // clock; it just has no file, and so would not survive a restart yet.
    const std::string fresh = token_for("viewer");
    const std::string fresh_file = sessions.dir() + "/" + session_file_name(fresh);
    EXPECT_FALSE(std::filesystem::exists(fresh_file));
    SessionStore::Found found;
    EXPECT_EQ(sessions.try_lookup(fresh, found), SessionStore::Quick::Busy);
    EXPECT_TRUE(sessions.lookup(fresh));
    EXPECT_TRUE(sessions.lookup(on_disk));
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(kNow) + 28800);
    clock.wall_broken = false;
    // Only the wall clock changes, the monotonic one stands still. The expiry written next is
    // taken from the new wall time at the moment of the write.
    clock.wall = kNow + 60;
    EXPECT_TRUE(sessions.lookup(fresh));
    EXPECT_EQ(parse_persisted_session(*read_file(fresh_file))->ex, static_cast<uint64_t>(kNow) + 60 + 28800);
    // Back at a readable clock the file of 1970 is expired and goes.
    EXPECT_FALSE(restarted.lookup(stale));
    EXPECT_FALSE(std::filesystem::exists(stale_file));

    // Without the monotonic clock no token passes and no session opens.
    clock.mono_broken = true;
    EXPECT_FALSE(sessions.lookup(fresh));
    EXPECT_EQ(sessions.try_lookup(fresh, found), SessionStore::Quick::Busy);
    EXPECT_TRUE(rejected(bearer(fresh), AuthRejection::Unauthorized));
    // Nothing could time the new session, so none is opened and the login answers 500 even though
    // the password is right. That is a failure of the server, not of the credentials.
    EXPECT_FALSE(sessions.create_session("admin", false));
    EXPECT_EQ(login_handler(env, {"admin", "admin-password"}, "ip").status, 500);
    clock.mono_broken = false;
    // The refusals while the clock failed did not drop the session.
    EXPECT_TRUE(sessions.lookup(fresh));
}

TEST_F(AuthTest, SessionsExpireOnTimePast2038) {
    clock.wall = k2040;
    const std::string token = token_for("admin");
    const std::string file = sessions.dir() + "/" + session_file_name(token);
    // 2208988800 + 28800 = 2209017600, which does not fit a signed 32-bit number and must not wrap
    // or be clipped on the way to the file and back.
    EXPECT_EQ(*read_file(file), R"({"u":"admin","tp":false,"ex":2209017600})");
    clock.advance_secs(100);
    SessionStore restarted(sessions.dir(), clock);
    ASSERT_TRUE(restarted.lookup(token));
    // A second before its end it is still live (restored, so not renewed)...
    clock.advance_secs(28699);
    SessionStore late(sessions.dir(), clock);
    EXPECT_TRUE(late.lookup(token));
    EXPECT_EQ(*read_file(file), R"({"u":"admin","tp":false,"ex":2209017600})");
    // ...and at its end it is over.
    clock.advance_secs(1);
    // This store restored the session 100 s after the login and still ends it at the file's
    // expiry, 28800 s after the login.
    EXPECT_FALSE(restarted.lookup(token));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AuthTest, RestoredSessionNeverOutlivesItsLifetimeAfterTheClockIsSetBack) {
    // Logged in while the clock ran 40 days ahead; then the clock is put right
    // and the program restarted.
    const int64_t ahead = int64_t{40} * 86400;
    clock.wall = kNow + ahead;
    const std::string token = token_for("admin", true);
    const std::string file = sessions.dir() + "/" + session_file_name(token);
    // Seen from the corrected clock this expiry is 40 days and 8 hours away. Taken as it is, it
    // would keep an unused session alive for that long.
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(kNow + ahead) + 28800);
    clock.wall = kNow;
    SessionStore restarted(sessions.dir(), clock);
    ASSERT_TRUE(restarted.lookup(token));
    // Its file now holds no more than a lifetime, so a further restart cannot
    // give the time back.
    EXPECT_EQ(parse_persisted_session(*read_file(file))->ex, static_cast<uint64_t>(kNow) + 28800);
    // One second is left of the shortened lifetime, so yet another restart still finds the
    // session; the second after it ends the session for good.
    clock.advance_secs(28799);
    SessionStore again(sessions.dir(), clock);
    EXPECT_TRUE(again.lookup(token));
    // Idle for a lifetime from the restore: over.
    clock.advance_secs(1);
    EXPECT_FALSE(restarted.lookup(token));
    EXPECT_FALSE(std::filesystem::exists(file));
    SessionStore third(sessions.dir(), clock);
    EXPECT_FALSE(third.lookup(token));
}

// Covers the order of refusals and what a change brings with it: the new password is saved, the
// one-time mark is cleared and the sessions of the account end.
TEST_F(AuthTest, PasswordChange) {
    const std::string token = token_for("viewer");
    // Nine characters, one short of the minimum; the change that succeeds below has exactly ten.
    auto short_pw = password_change_handler(env, {"viewer", "viewer-password", "123456789", std::nullopt}, "ip");
    EXPECT_EQ(short_pw.status, 400);
    EXPECT_EQ(body_of(short_pw), (json{{"error", "password for user viewer must be at least 10 characters"}}));
    EXPECT_EQ(password_change_handler(env, {"viewer", "wrong", "0123456789", std::nullopt}, "ip").status, 401);
    users.find_mut("viewer")->one_time_password = true;
    EXPECT_EQ(password_change_handler(env, {"viewer", "viewer-password", "0123456789", std::nullopt}, "ip").status, 204);
    EXPECT_EQ(users.verify_password("viewer", "viewer-password"), VerifyOutcome::WrongPassword);
    EXPECT_EQ(users.verify_password("viewer", "0123456789"), VerifyOutcome::Ok);
    EXPECT_EQ(users.find("viewer")->one_time_password, false);
    EXPECT_TRUE(rejected(bearer(token), AuthRejection::Unauthorized));

    // TOTP active: a wrong or missing code reads "totp_required".
    for (std::optional<std::string> code : {std::optional<std::string>(), std::optional<std::string>("000000")}) {
        auto r = password_change_handler(env, {"otp", "otp-password", "0123456789", code}, "ip");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(body_of(r), (json{{"error", "totp_required"}}));
    }

    // A save that fails leaves the running system as the file has it.
    UserStore broken(users.users(), dir.file("missing-dir/users.json"));
    // Shares everything but the user store with env. That store's file lies in a directory that
    // does not exist, so saving fails while checking passwords still works.
    AuthEnv benv{app_lock, broken, sessions, basic_seen, deny_seen, clock, env.model_get};
    auto failed = password_change_handler(benv, {"admin", "admin-password", "another-password", std::nullopt}, "ip");
    EXPECT_EQ(failed.status, 400);
    // The old password must still be right. If the new hash stayed in memory after the failed
    // save, it would work until the next start and then be gone.
    EXPECT_EQ(broken.verify_password("admin", "admin-password"), VerifyOutcome::Ok);
    EXPECT_EQ(totp_setup_handler(benv, {"admin", "admin-password", std::nullopt}).status, 500);
    EXPECT_FALSE(broken.find("admin")->totp.has_value());
}

// --- Users endpoints -------------------------------------------------------------

IncomingUser incoming(const std::string& username, std::optional<std::string> id = std::nullopt) {
    // An account as a client sends it when it changes nothing: fields left out keep their stored
    // values, so a test sets just the ones it is about.
    IncomingUser u;
    u.username = username;
    u.id = std::move(id);
    return u;
}

// A plain user sees one account, found by id. A caller whose account has been removed in the
// meantime gets an empty list and no error.
TEST_F(AuthTest, UsersListByRole) {
    AuthUser admin{"u-admin", "admin", "admin", {}};
    AuthUser viewer{"u-viewer", "viewer", "user", {}};
    const json all = body_of(users_get_handler(env, admin));
    ASSERT_EQ(all.at("users").size(), 3u);
    EXPECT_EQ(all.at("users")[0].at("username"), "admin");
    const json own = body_of(users_get_handler(env, viewer));
    ASSERT_EQ(own.at("users").size(), 1u);
    EXPECT_EQ(own.at("users")[0].at("id"), "u-viewer");
    AuthUser gone{"u-gone", "gone", "user", {}};
    EXPECT_TRUE(body_of(users_get_handler(env, gone)).at("users").empty());
}

TEST_F(AuthTest, AdminUpdateRefusals) {
    AuthUser admin{"u-admin", "admin", "admin", {}};
    // The list that keeps the three accounts as they are. An update replaces the whole list, so
    // they all have to be named, and every case then changes one thing in it that must be refused.
    auto keep_all = [&] {
        IncomingUsersRequest r;
        r.users = {incoming("admin", "u-admin"), incoming("viewer", "u-viewer"), incoming("otp", "u-otp")};
        return r;
    };
    struct Case {
        const char* name;
        std::function<void(IncomingUsersRequest&)> edit;
        const char* message;
    };
    const Case cases[] = {
        {"version", [](auto& r) { r.version = 3; }, "unsupported user version 3"},
        {"duplicate username", [](auto& r) { r.users.push_back(incoming("admin")); }, "duplicate username admin"},
        {"duplicate id", [](auto& r) { r.users.push_back(incoming("other", "u-viewer")); }, "duplicate user id u-viewer"},
        {"unknown id", [](auto& r) { r.users[1].id = "u-x"; }, "user id not found: u-x"},
        {"new without password", [](auto& r) { r.users.push_back(incoming("new")); }, "new user new must include password"},
        {"role", [](auto& r) { r.users[1].role = "root"; }, "role for user viewer must be admin or user"},
        {"dashboard id", [](auto& r) { r.users[1].dashboards = DashboardMap{{"a/b", "read"}}; },
         "bad dashboard id \"a/b\" for user viewer"},
        {"empty dashboard id", [](auto& r) { r.users[1].dashboards = DashboardMap{{"", "read"}}; },
         "bad dashboard id \"\" for user viewer"},
        {"access", [](auto& r) { r.users[1].dashboards = DashboardMap{{"d1", "Read"}}; },
         "dashboard access for user viewer must be read or write"},
        {"short password", [](auto& r) { r.users[1].password = "123456789"; },
         "password for user viewer must be at least 10 characters"},
        {"no admin left", [](auto& r) {
             // Both accounts with the admin role have to lose it here, one by being disabled and
             // the other by its new role; viewer is a plain user and does not count.
             r.users[0].enabled = false;
             r.users[2].role = "user";
         }, "at least one enabled admin required"},
    };
    const auto before = users.users();
    for (const auto& c : cases) {
        IncomingUsersRequest r = keep_all();
        c.edit(r);
        auto s = apply_user_update(env, admin, r);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error(), c.message) << c.name;
        // A refused update must leave the store untouched, even where the bad entry comes after
        // good ones.
        EXPECT_EQ(users.users().size(), before.size());
        EXPECT_EQ(users.find("viewer")->role, "user");
    }
    IncomingUsersRequest r = keep_all();
    r.users[1].password = "123456789";
    EXPECT_EQ(users_put_handler(env, admin, r).status, 400);
}

TEST_F(AuthTest, AdminUpdateAppliesAuditsAndEndsSessions) {
    AuthUser admin{"u-admin", "admin", "admin", {}};
    const std::string viewer_token = token_for("viewer");
    const std::string otp_token = token_for("otp", true);
    const std::string admin_token = token_for("admin");
    const std::string created_at = users.find("viewer")->password_updated_at.value();
    const size_t before = audit_entries().size();

    IncomingUsersRequest r;
    // The id decides what happens: "u-viewer" under another username is a rename, an entry without
    // an id is a new account, and otp, which is not listed, is removed.
    r.users = {incoming("admin", "u-admin"), incoming("watcher", "u-viewer"), incoming("newbie")};
    r.users[2].password = "newbie-password";
    r.users[2].role = "user";
    ASSERT_EQ(users_put_handler(env, admin, r).status, 204);
    // Renamed account keeps its hash; removed account is gone.
    EXPECT_EQ(users.verify_password("watcher", "viewer-password"), VerifyOutcome::Ok);
    // The time of the last password change stays the same too, as renaming does not touch the
    // password.
    EXPECT_EQ(users.find("watcher")->password_updated_at, created_at);
    EXPECT_EQ(users.find("otp"), nullptr);
    const StoredUser* newbie = users.find("newbie");
    ASSERT_NE(newbie, nullptr);
    EXPECT_EQ(newbie->name, "newbie");
    EXPECT_EQ(newbie->role, "user");
    EXPECT_EQ(newbie->id.size(), 18u);
    // The renamed and the removed account lose their sessions; the admin keeps his.
    EXPECT_FALSE(sessions.lookup(viewer_token));
    EXPECT_FALSE(sessions.lookup(otp_token));
    EXPECT_TRUE(sessions.lookup(admin_token));
    auto entries = audit_entries();
    ASSERT_EQ(entries.size() - before, 1u);
    const json& change = entries[0].at("c");
    // The change is logged as one difference for the path "/users", with the old list under "o"
    // and the new one under "n".
    ASSERT_EQ(change.size(), 1u);
    EXPECT_EQ(change[0].at("p"), "/users");
    // The admin entry changes too: an account without a name gets its username.
    EXPECT_EQ(change[0].at("o").size(), 3u);  // admin, viewer, otp as they were
    EXPECT_EQ(change[0].at("n").size(), 3u);  // admin named, watcher, newbie

    // Nothing visible changed: no audit entry. Disabling ends the sessions.
    const std::string w = token_for("watcher");
    // Repeats the state the store already has. The id of newbie is read from the store before the
    // update is sent, because the pointer need not stay good once the accounts are replaced.
    IncomingUsersRequest same;
    same.users = {incoming("admin", "u-admin"), incoming("watcher", "u-viewer"), incoming("newbie", newbie->id)};
    ASSERT_EQ(users_put_handler(env, admin, same).status, 204);
    EXPECT_EQ(audit_entries().size() - before, 1u);
    EXPECT_TRUE(sessions.lookup(w));
    same.users[1].enabled = false;
    ASSERT_EQ(users_put_handler(env, admin, same).status, 204);
    EXPECT_FALSE(sessions.lookup(w));
    EXPECT_EQ(load_user_file(dir.file("users.json"))->find("watcher")->enabled, false);
}

// The update as a plain user may send it: exactly one entry, their own, in which the display name
// can change. A foreign id, another username or a password refuses the whole request, while a role
// is passed over in silence.
TEST_F(AuthTest, OwnAccountUpdate) {
    AuthUser viewer{"u-viewer", "viewer", "user", {}};
    struct Case {
        std::vector<IncomingUser> users;
        const char* message;
    };
    IncomingUser with_pw = incoming("viewer");
    // The name is set next to the refused password so that the check after the loop can show that
    // nothing of a refused request is applied.
    with_pw.name = "New";
    with_pw.password = "0123456789";
    const Case cases[] = {
        {{}, "only your own account can be changed"},
        {{incoming("viewer"), incoming("x")}, "only your own account can be changed"},
        {{incoming("viewer", "u-admin")}, "only your own account can be changed"},
        {{incoming("renamed")}, "username cannot be changed"},
        {{with_pw}, "use /auth/password to change a password"},
    };
    for (const auto& c : cases) {
        IncomingUsersRequest r;
        r.users = c.users;
        auto s = apply_user_update(env, viewer, r);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.message);
    }
    EXPECT_FALSE(users.find("viewer")->name.has_value());
    IncomingUsersRequest ok;
    ok.version = 3;  // not looked at
    ok.users = {incoming("viewer", "u-viewer")};
    ok.users[0].name = "Vera";
    ok.users[0].role = "admin";  // ignored
    ASSERT_TRUE(apply_user_update(env, viewer, ok).ok());
    EXPECT_EQ(users.find("viewer")->name, "Vera");
    EXPECT_EQ(users.find("viewer")->role, "user");
}

// --- Route glue ------------------------------------------------------------------

TEST_F(AuthTest, RoutesReadBodiesAndLayerAttachesCaller) {
    ModelBackend fake;
    // Answers with the path it was asked for, so a test can read from the response which model
    // path the route made of the request.
    fake.get = [](std::string_view p) -> Result<json> { return json(std::string(p)); };
    fake.set_observed = [](std::string_view, json, bool, statra::WriteCheck) -> Result<void, GuardedSetError> {
        return {};
    };
    fake.check_write = [](std::string_view, const json&) -> Result<std::vector<std::string>, PersistError> {
        return std::vector<std::string>{};
    };
    fake.record_error = [](const std::string&) {};
    fake.mark_dirty = [](const std::vector<std::string>&) {};
    AuthRoutes routes = make_auth_routes(env);
    using http::Method;
    http::Router pub;
    pub.route(Method::Post, "/auth/login", routes.login)
        .route(Method::Post, "/auth/password", routes.password)
        .route(Method::Post, "/auth/totp/setup", routes.totp_setup)
        .route(Method::Post, "/auth/totp/disable", routes.totp_disable)
        .route(Method::Post, "/auth/totp", routes.totp);
    http::Router prot = model_api_routes(fake, authenticated_user_id);
    prot.route(Method::Get, "/tavik/users", routes.users_get)
        .route(Method::Put, "/tavik/users", routes.users_put)
        .route(Method::Get, "/tavik/audit-log", routes.audit_log);
    // The layer is put on the protected router before the two are merged, so the login routes stay
    // reachable without credentials.
    prot.route_layer(auth_middleware(env));
    pub.merge(std::move(prot));

    // Builds the request as the server would hand it over: path and query split at the first "?",
    // headers added when given. A null type sends no Content-Type at all.
    auto send = [&](http::Method m, const char* method, std::string target, std::string body = "",
                    const char* type = "application/json", std::optional<std::string> auth = std::nullopt) {
        http::Request q;
        q.method = m;
        q.method_text = method;
        q.target = target;
        auto qm = target.find('?');
        q.path = target.substr(0, qm);
        q.query = qm == std::string::npos ? "" : target.substr(qm + 1);
        if (type) q.headers.add("Content-Type", type);
        if (auth) q.headers.add("Authorization", *auth);
        q.body = std::move(body);
        q.peer.ip = "127.0.0.1";
        return pub.handle(q);
    };
    // The body ends at column 20, and the missing member is noticed there. JSON that parses but
    // does not fit the type gives 422, text that is no JSON 400, and another content type 415.
    auto r = send(http::Method::Post, "POST", "/auth/login", R"({"username":"admin"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 20");
    r = send(http::Method::Post, "POST", "/auth/login", R"({"username":"admin","password":null})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(send(http::Method::Post, "POST", "/auth/login", "{", "application/json").status, 400);
    EXPECT_EQ(send(http::Method::Post, "POST", "/auth/login", "{}", "text/plain").status, 415);
    // The member "x" is unknown and ignored, and a media type ending in "+json" is accepted along
    // with its parameter.
    r = send(http::Method::Post, "POST", "/auth/login", R"({"username":"admin","password":"admin-password","x":1})",
             "application/vnd.x+json; charset=utf-8");
    ASSERT_EQ(r.status, 200);
    const std::string bearer_header = "Bearer " + body_of(r).at("token").get<std::string>();

    EXPECT_EQ(send(http::Method::Get, "GET", "/tavik/users", "", nullptr).status, 401);
    r = send(http::Method::Get, "GET", "/tavik/users", "", nullptr, bearer_header);
    EXPECT_EQ(r.status, 200);
    // Only the trailing slash is dropped. The empty segment stays in the model path, which agrees
    // with the role rules, where such a path is not the dashboard it resembles.
    r = send(http::Method::Get, "GET", "/api/io//status/", "", nullptr, bearer_header);
    EXPECT_EQ(body_of(r), "/io//status");
    r = send(http::Method::Patch, "PATCH", "/api/io?force=yes", "1", "application/json", bearer_header);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to deserialize query string: provided string was not `true` or `false`");
    r = send(http::Method::Patch, "PATCH", "/api/io?force=true", "1", "application/json", bearer_header);
    EXPECT_EQ(r.status, 204);
    // 201 is refused and not cut down to a limit, just like text that is no number.
    r = send(http::Method::Get, "GET", "/tavik/audit-log?n=201", "", nullptr, bearer_header);
    EXPECT_EQ(r.status, 400);
    r = send(http::Method::Get, "GET", "/tavik/audit-log?n=x", "", nullptr, bearer_header);
    EXPECT_EQ(r.status, 400);
    r = send(http::Method::Get, "GET", "/tavik/audit-log?n=2", "", nullptr, bearer_header);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r).size(), 2u);
    r = send(http::Method::Get, "GET", "/tavik/users", "", nullptr, "Basic " + base64_encode("otp:otp-password"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"totp_required"})");
    // The credentials are right here, so the answer is 403; the 401 answers above are for callers
    // who were not accepted at all.
    r = send(http::Method::Get, "GET", "/tavik/audit-log", "", nullptr,
             "Basic " + base64_encode("viewer:viewer-password"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"forbidden"})");
}

// Starts the process-wide audit log once, before the first test, in a directory of its own. It
// outlives the AuthTest fixtures and their directories, which is why its entries add up over the
// run.
class AuditEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>("auth-audit");
        ASSERT_TRUE(audit_start({dir_->file("audit.jsonl"), 1 << 30, 1}).ok());
    }
    void TearDown() override {
        // Pending entries are written out before the directory is deleted, so the log does not
        // write to a file that is already gone.
        audit_drain();
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
};

// Registered while static objects are initialized, which is before the tests run. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto* const kAuditEnv = ::testing::AddGlobalTestEnvironment(new AuditEnvironment);

}  // namespace
}  // namespace tavik
