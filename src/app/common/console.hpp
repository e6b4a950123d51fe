#pragma once
// Console output. Every call writes whole lines with one system call under one
// process-wide lock, so lines from different threads never interleave.
#include <string_view>

namespace tavik {
void console_out(std::string_view text);  // standard output (progress)
void console_err(std::string_view text);  // standard error (failures, panics)
// Flushes C stdio and std streams; called before any process exit.
void console_flush();
}  // namespace tavik
