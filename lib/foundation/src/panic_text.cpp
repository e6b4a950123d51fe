#include "foundation/panic_text.hpp"

namespace tavik {
std::string panic_text(std::string_view message, const std::source_location& where) {
    const std::string file = where.file_name();
    const std::string line = std::to_string(where.line());
    std::string text = "Panic occurred: panicked at " + file + ":" + line + ":" + std::to_string(where.column()) + ":\n";
    text += message;
    text += "\nPanic occurred in file '" + file + "' at line " + line + "\n";
    return text;
}
}  // namespace tavik
