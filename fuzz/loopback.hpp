#pragma once
// Loopback addresses for targets that drive a part over real sockets on this
// machine's loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace fuzz_support {

// 127.0.0.1 at `port` (0: the kernel picks one at bind).
inline sockaddr_in loopback_address(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The port a bound socket got.
inline uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
    return ntohs(a.sin_port);
}

}  // namespace fuzz_support
