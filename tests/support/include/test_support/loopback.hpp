#pragma once
// A TCP socket of the test's own on 127.0.0.1, on a port the kernel picks,
// closed with the object. Bound but not listening, it refuses connections
// while keeping its port, so no test running beside it can take that port.
#include <cstdint>

namespace tavik::test_support {

class LoopbackSocket {
public:
    struct Options {
        int backlog = 1;        // < 0: bound only, never listening
        bool cloexec = true;    // false: as a library that forgets it would open it
    };
    LoopbackSocket() : LoopbackSocket(Options{}) {}
    // Throws std::system_error when the socket cannot be made.
    explicit LoopbackSocket(Options options);
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // Closes it now; later calls and the destructor do nothing.
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tavik::test_support
