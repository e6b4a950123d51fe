#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.hpp"

namespace tavik {
// Replaces the file at path with exactly bytes: readers see the old or the new
// content, never a torn one. Temporary ".{pid}.{counter}.tmp" beside the target,
// fsync, rename, then the directory is synced. On failure the old file stays and
// the temporary file is removed; the error is the OS text ("... (os error N)").
Status write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0666);
// A settings file replaced whole, as write_file_atomic does it, telling apart
// where it failed: creating or writing the temporary file (or renaming it) is
// a write failure, flushing it to the storage device a sync failure.
struct FileWriteError {
    bool sync = false;
    std::string text;  // the OS text, "... (os error N)"
};
Result<void, FileWriteError> replace_file(const std::string& path, std::string_view bytes, mode_t mode);
// One mutex per file path for the life of the process: writers of one file
// (and read-modify-write sequences) hold it so concurrent requests replace
// the file one after the other.
std::mutex& file_mutex(const std::string& path);
// Whole file as bytes, or the OS error text.
Result<std::string> read_file(const std::string& path);
}  // namespace tavik
