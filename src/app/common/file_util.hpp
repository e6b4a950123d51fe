#pragma once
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
// Whole file as bytes, or the OS error text.
Result<std::string> read_file(const std::string& path);
}  // namespace tavik
