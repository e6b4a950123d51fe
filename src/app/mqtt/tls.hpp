#pragma once
// The TLS context of one connection attempt, built in memory from the PEM
// texts of the settings: keys never touch the disk. Verification is ours: the
// broker's chain against the trust anchors, its name (or address) against the
// configured host.
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "common/result.hpp"
#include "mqtt/settings.hpp"

namespace tavik::mqtt {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Built-in trust anchors (read through the root prefix).
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Errors are the text that follows "I/O: " in the connection error, among
// them "no private key found".
Result<SslCtxPtr> build_tls_context(const TlsConfig& tls, const std::string& host);

// The oldest OpenSSL error queued on this thread as text (the queue is
// emptied), or "" when there is none.
std::string take_openssl_error();

}  // namespace tavik::mqtt
