#pragma once
// The one loop that writes a whole text to a blocking descriptor (files,
// the console), for the program and its libraries alike.
#include <string_view>

namespace tavik {

// Writes every byte, again after an interrupted or partial write. 0 when all
// was written, else the errno value of the write that failed (what was
// written before it stays written).
int write_all(int fd, std::string_view bytes);

}  // namespace tavik
