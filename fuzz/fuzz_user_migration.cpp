// The users file as a start reads it, in either format: a legacy map is
// converted account by account, and an account's first login with its right
// password moves it to the current hash and saves the file. What is read
// writes out and reads back the same; a converted account whose stored digest
// is that of "<username>:pw-<username>" logs in with that password, is
// upgraded and saved, and after a restart logs in again by the current hash
// alone, while a wrong password changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scratch_dir.hpp"
#include "user/codec.hpp"
#include "user/user_store.hpp"

using namespace tavik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string path = fuzz_support::write_scratch_file("users.json", data, size);
    auto loaded = load_user_file(path);
    if (!loaded) return 0;
    UserStore& store = *loaded;
    (void)public_users_text(store.public_users());
    (void)public_users_value(store.public_users()).dump();

    // Written as the program writes it, read back the same.
    const std::string text = serialize_user_file(store.users());
    auto again = parse_user_file(text);
    if (!again || serialize_user_file(*again) != text) std::abort();

    int tried = 0;
    for (const StoredUser& u : std::vector<StoredUser>(store.users())) {
        if (!u.legacy_sha256 || u.password_hash || !u.is_enabled() || ++tried > 2) continue;
        // Only the first account of a name is ever found.
        if (store.find(u.username)->id != u.id) continue;
        const std::string password = "pw-" + u.username;
        if (store.verify_password(u.username, password + "x") == VerifyOutcome::Ok) std::abort();
        if (sha256_hex(u.username + ":" + password) != *u.legacy_sha256) continue;
        if (store.verify_password(u.username, password) != VerifyOutcome::Ok) std::abort();
        const StoredUser* upgraded = store.find(u.username);
        if (upgraded->legacy_sha256 || !upgraded->password_hash) std::abort();
        auto restarted = load_user_file(path);
        if (!restarted) std::abort();
        const StoredUser* saved = restarted->find(u.username);
        if (!saved || saved->legacy_sha256 || !saved->password_hash) std::abort();
        if (restarted->verify_password(u.username, password) != VerifyOutcome::Ok) std::abort();
        if (restarted->verify_password(u.username, "") == VerifyOutcome::Ok) std::abort();
    }
    return 0;
}
