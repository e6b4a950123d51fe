#pragma once
// A directory of the fuzz target's own for the files its input becomes,
// memory-backed where there is one (some targets sync what they write), and
// removed when the process ends; and the console lines of the program's parts
// sent nowhere.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fuzz_support {

inline const std::string& scratch_dir() {
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string* dir = [] {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/tavik-fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        auto* made = new std::string(pattern);
        // A file a thread of the parts still creates at exit may leave the
        // directory behind; it never fails the run.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_dir(), ignored);
        });
        return made;
    }();
    return *dir;
}

// The input as the file `name` of the scratch directory; its path.
inline std::string write_scratch_file(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = scratch_dir() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// Standard output (the parts' console lines) to /dev/null, not to the fuzzer's terminal.
inline void silence_stdout() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
}

}  // namespace fuzz_support
