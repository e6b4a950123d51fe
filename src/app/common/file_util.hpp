#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/result.hpp"

namespace tavik {
// Replaces the file at path with exactly bytes: readers see the old or the new
// content, never a torn one. The temporary file is made beside the target and
// named after it (atomic_write_temp_name), fsynced and renamed over it, then
// the directory is synced. On failure the old file stays and the temporary
// file is removed; the error is the OS text ("... (os error N)").
Status write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0666);
// The temporary name of a write of the file named `target` (a name in its
// directory, no slash): ".{target}.{pid}.{counter}.tmp", the numbers decimal
// without leading zeros. A target name longer than kTempTargetNameMax bytes is
// cut to that length, so the temporary name stays within the file system's
// limit of 255 bytes.
inline constexpr size_t kTempTargetNameMax = 200;
std::string atomic_write_temp_name(std::string_view target, uint64_t pid, uint64_t counter);
// What a name printed by atomic_write_temp_name holds; nothing for any other
// name. `target` is the (possibly cut) target name within `name`.
struct AtomicWriteTemp {
    std::string_view target;
    uint64_t pid = 0;
    uint64_t counter = 0;
};
std::optional<AtomicWriteTemp> parse_atomic_write_temp_name(std::string_view name);
// True when `temp` is the temporary name of a write of the file named `target`.
bool is_atomic_write_temp_of(std::string_view temp, std::string_view target);
// Removes from dir the temporary files that an earlier process left when it
// ended in the middle of a write of a file that `ours` accepts by name (never
// one this process is writing; nothing else in dir is touched) and logs how
// many on the console when there were any. The number removed.
size_t remove_stale_temp_files(const std::string& dir, const std::function<bool(std::string_view)>& ours);
// The same for each of the given files: the leftovers of that file alone, in
// the directory its name is in and, for a file named through symbolic links,
// in the directory it is really replaced in.
void remove_stale_temp_files_beside(const std::vector<std::string>& files);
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
// The type bits (S_IFMT) and size of an open file or of a path (links
// followed unless follow_links is false), or the errno. Unlike fstat and stat these never fail on a file's
// dates: with a 32-bit time those fail with EOVERFLOW for a file dated after
// 2038, and the kernel dates every file it writes then.
struct FileTypeSize {
    mode_t type = 0;
    uint64_t size = 0;
};
Result<FileTypeSize, int> file_type_size(int fd);
Result<FileTypeSize, int> path_type_size(const std::string& path, bool follow_links = true);
// Whole file as bytes, or the OS error text.
Result<std::string> read_file(const std::string& path);
// Whole file as bytes, for files whose size the program itself bounds: anything
// but a regular file of at most max_bytes is refused ("not a regular file",
// "larger than {} bytes") without being read, so that a FIFO cannot hang the
// caller and a device cannot feed it without end. With follow_links false a
// symbolic link is refused by the open.
struct FileReadError {
    bool refused = false;  // by the checks above; else the OS error text
    std::string text;
};
Result<std::string, FileReadError> read_regular_file(const std::string& path, uint64_t max_bytes,
                                                     bool follow_links = true);
}  // namespace tavik
