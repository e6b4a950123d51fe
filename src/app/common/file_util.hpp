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
// The same for a settings file that the system may hold as a symbolic link (an
// /etc entry pointing into a writable partition): the file the link names is
// replaced, atomically in its own directory, and the link stays. An existing
// file keeps its owner, group and permission bits; `mode` is for a new one. A
// dangling link makes its file where it points.
Result<void, FileWriteError> replace_settings_file(const std::string& path, std::string_view bytes, mode_t mode);
// Removes the file that `path` names, following symbolic links (the link
// stays); a missing file is no failure. The error is the OS text.
Status remove_settings_file(const std::string& path);
// The path of the file that `path` names once every symbolic link is followed:
// an existing file's real path, or for a file yet to be made, its name in the
// real directory it would be made in. The error is the OS text.
Result<std::string> resolve_file_path(const std::string& path);
// One mutex per file path for the life of the process: writers of one file
// (and read-modify-write sequences) hold it so concurrent requests replace
// the file one after the other.
std::mutex& file_mutex(const std::string& path);
// Whole file as bytes, or the OS error text.
Result<std::string> read_file(const std::string& path);
}  // namespace tavik
