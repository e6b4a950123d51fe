#pragma once
// The byte stream to the broker: a non-blocking TCP connection, with TLS over
// it when a context is given. It moves bytes only; the caller polls its
// descriptor. Error texts are the connection errors as the status shows them:
// "I/O: {}" for the network, "TLS: {}" for the TLS layer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/ssl.h>

#include "common/result.hpp"
#include "foundation/unique_fd.hpp"

namespace tavik::mqtt {

class Transport {
public:
    using Clock = std::chrono::steady_clock;

    // Resolves `host`, connects to the first address that answers and, with
    // `tls`, completes the handshake (the context checks the broker's
    // certificate and name), all before `deadline` ("Network timeout" after it).
    static Result<std::unique_ptr<Transport>> open(const std::string& host, std::uint16_t port, SSL_CTX* tls,
                                                   Clock::time_point deadline);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Bytes read (at least 1), 0 when none are there yet, or the error; the
    // broker closing the connection is the error "I/O: connection closed by peer".
    Result<std::size_t> read(std::span<std::uint8_t> buf);
    // Bytes taken (0 when the socket takes none now), or the error.
    Result<std::size_t> write(std::string_view bytes);

    int fd() const { return fd_.get(); }
    // Bytes the TLS layer has decrypted already: read again before polling.
    bool buffered() const;
    // The last read or write stopped until the socket is writable (TLS may
    // need to write to read on).
    bool wants_write() const { return wants_write_; }

private:
    Transport() = default;
    Result<std::size_t> tls_result(int rc);

    UniqueFd fd_;
    SSL* ssl_ = nullptr;  // freed before fd_ closes
    bool wants_write_ = false;
};

}  // namespace tavik::mqtt
