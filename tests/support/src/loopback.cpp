#include "test_support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavik::test_support {

LoopbackSocket::LoopbackSocket(Options options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | (options.cloexec ? SOCK_CLOEXEC : 0), 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "loopback socket");
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        (options.backlog >= 0 && ::listen(fd_, options.backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        const int e = errno;
        close();
        throw std::system_error(e, std::generic_category(), "loopback socket");
    }
    port_ = ntohs(at.sin_port);
}

LoopbackSocket::~LoopbackSocket() { close(); }

void LoopbackSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tavik::test_support
