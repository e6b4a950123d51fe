/*
 * Reads and changes the line speed through the termios2 ioctls. Setting starts from the line's
 * current settings, so the framing configured earlier is kept.
 */
#include "serial/serial_baud.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

// <sys/ioctl.h> would bring back the libc termios types.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace tavik::serial::detail {

int set_custom_baud(int fd, uint32_t baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    // The speed field must be cleared before BOTHER goes in; BOTHER makes the kernel take the
    // numeric speeds below.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    t.c_cflag |= BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

std::optional<uint32_t> read_baud(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
    return static_cast<uint32_t>(t.c_ospeed);
}

}  // namespace tavik::serial::detail
