// Login-session files read back, as a restart finds them: the file of a
// token holds whatever the input says (a write cut short, another program's
// bytes). A file is read as a session only when it is one the program could
// have written: it then logs its user in, keeps them logged in for the next
// request and survives the start-up clean-up; every other file is removed by
// it. What is read back writes out and reads in the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "auth/session_store.hpp"
#include "auth_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The clean-up prints a line for what it removed.
    fuzz_support::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavik;
    if (size > 8192) return -1;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = parse_persisted_session(text);
    if (parsed) {
        const auto again = parse_persisted_session(serialize_persisted_session(*parsed));
        if (!again || again->u != parsed->u || again->tp != parsed->tp || again->ex != parsed->ex) std::abort();
    }

    const std::string& dir = fuzz_support::scratch_dir();
    static const std::string token = "fuzz-token-0123456789abcdefghijklmnopqrstuvw";
    const std::string file = dir + "/" + session_file_name(token);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    fuzz_support::FixedAuthClock clock;
    const uint64_t wall = static_cast<uint64_t>(clock.unix);
    const bool usable = parsed && parsed->ex > wall;
    {
        SessionStore store(dir, clock);
        const auto found = store.lookup(token);
        if (found.has_value() != usable) std::abort();
        if (found) {
            if (found->username != parsed->u || found->totp_passed != parsed->tp) std::abort();
            // A restored session lasts until its file's expiry, at least a second on.
            clock.mono += 999;
            if (!store.lookup(token)) std::abort();
        }
    }
    // A fresh start keeps a usable file and removes every other one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    SessionStore fresh(dir, clock);
    const size_t removed = fresh.remove_stale_files();
    if (removed != (usable ? 0u : 1u)) std::abort();
    if ((::access(file.c_str(), F_OK) == 0) != usable) std::abort();
    if (usable) fresh.revoke_user_sessions(parsed->u);
    if (::access(file.c_str(), F_OK) == 0) std::abort();
    return 0;
}
