#pragma once
// A directory of the fuzz target's own for the files its input becomes,
// memory-backed where there is one (some targets sync what they write), and
// removed when the process ends.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

inline const std::string& scratch_dir() {
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string* dir = [] {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tavik-fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        auto* made = new std::string(pattern);
        std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
        return made;
    }();
    return *dir;
}

}  // namespace fuzz_support
