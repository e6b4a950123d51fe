#pragma once
// Any baud rate through the kernel's termios2 (BOTHER). Kept in its own
// translation unit because <asm/termbits.h> and <termios.h> cannot meet.
#include <cstdint>
#include <optional>

namespace tavik::serial::detail {
// 0 on success, else an errno value.
int set_custom_baud(int fd, uint32_t baud);
// The output speed the kernel holds for the line, when it can tell.
std::optional<uint32_t> read_baud(int fd);
}  // namespace tavik::serial::detail
