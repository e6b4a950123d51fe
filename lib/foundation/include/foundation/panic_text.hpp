#pragma once
// The two lines a panic is reported with, wherever it is caught (the program's
// boundaries, the timers' thread, the model's dispatcher):
// "Panic occurred: panicked at {file}:{line}:{column}:\n{message}\n" and
// "Panic occurred in file '{file}' at line {line}\n".
#include <source_location>
#include <string>
#include <string_view>

namespace tavik {
std::string panic_text(std::string_view message, const std::source_location& where);
}  // namespace tavik
