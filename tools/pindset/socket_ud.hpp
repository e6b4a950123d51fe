#pragma once
// Unix datagram sockets addressed by path.
#include <sys/types.h>

#include <cstddef>

namespace pindset {

// A path that does not fit the address's path field is refused (-1, ENAMETOOLONG)
// rather than cut, so a datagram never goes to a socket nobody named.
int socket_ud();
int socket_ud_bind(const char* path);
ssize_t socket_ud_sendto(int fd, int flags, const void* data, std::size_t len, const char* path);
ssize_t socket_ud_recvfrom(int fd, int flags, void* buf, std::size_t size, char* path, std::size_t path_size);
void socket_ud_close(int fd);

}  // namespace pindset
