#include "socket_ud.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pindset {
namespace {

bool make_address(const char* path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::size_t n = std::strlen(path);
    if (n >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path, n);
    return true;
}

}  // namespace

int socket_ud() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int socket_ud_bind(const char* path) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return -1;
    int fd = socket_ud();
    if (fd < 0) return -1;
    // Only the owner may write to the socket file: nobody else can feed us a
    // fake answer.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

ssize_t socket_ud_sendto(int fd, int flags, const void* data, std::size_t len, const char* path) {
    if (path == nullptr) return ::send(fd, data, len, flags);
    sockaddr_un addr;
    if (!make_address(path, addr)) return -1;
    return ::sendto(fd, data, len, flags, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

ssize_t socket_ud_recvfrom(int fd, int flags, void* buf, std::size_t size, char* path, std::size_t path_size) {
    sockaddr_un addr;
    socklen_t alen = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    ssize_t n = ::recvfrom(fd, buf, size, flags, reinterpret_cast<sockaddr*>(&addr), &alen);
    if (n >= 0 && path != nullptr && path_size > 0) {
        std::size_t plen = alen > offsetof(sockaddr_un, sun_path) ? alen - offsetof(sockaddr_un, sun_path) : 0;
        plen = ::strnlen(addr.sun_path, plen);
        if (plen >= path_size) plen = path_size - 1;
        std::memcpy(path, addr.sun_path, plen);
        path[plen] = '\0';
    }
    return n;
}

void socket_ud_close(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace pindset
