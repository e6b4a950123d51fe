#include "mqtt/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/sys_path.hpp"

namespace tavik::mqtt {

namespace {

struct PemBlock {
    std::string name;
    std::vector<unsigned char> der;
    ~PemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
    PemBlock() = default;
    PemBlock(PemBlock&&) = default;
    PemBlock& operator=(PemBlock&&) = default;
};

// Every PEM block of the text in order; text between blocks is ignored. A
// block that cannot be decoded fails the whole text.
Result<std::vector<PemBlock>> read_pem_blocks(const std::string& text) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return err(std::string("out of memory"));
    std::vector<PemBlock> blocks;
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            const unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return blocks;
            }
            return err(fmt::format("invalid PEM: {}", take_openssl_error()));
        }
        PemBlock b;
        b.name = name;
        b.der.assign(data, data + len);
        OPENSSL_cleanse(data, static_cast<size_t>(len));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        blocks.push_back(std::move(b));
    }
}

bool is_certificate(const PemBlock& b) { return b.name == "CERTIFICATE" || b.name == "X509 CERTIFICATE"; }

bool blank(const std::optional<std::string>& s) { return !s || trim_space(*s).empty(); }

X509* decode_cert(const PemBlock& b) {
    const unsigned char* p = b.der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
}

Status set_trust(SSL_CTX* ctx, const TlsConfig& tls) {
    if (blank(tls.ca_pem)) {
        const std::string bundle = sys_path(kSystemCaBundle);
        if (SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr) != 1) {
            // No built-in roots: every handshake fails on verification.
            ERR_clear_error();
        }
        return {};
    }
    auto blocks = read_pem_blocks(*tls.ca_pem);
    if (!blocks) return err(blocks.error());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& b : *blocks) {
        if (!is_certificate(b)) continue;
        X509* cert = decode_cert(b);
        if (cert == nullptr) continue;  // not usable as a trust anchor
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    return {};
}

Status set_client_identity(SSL_CTX* ctx, const TlsConfig& tls) {
    auto certs = read_pem_blocks(*tls.cert_pem);
    if (!certs) return err(certs.error());
    auto keys = read_pem_blocks(*tls.key_pem);
    if (!keys) return err(keys.error());

    const PemBlock* pkcs8 = nullptr;
    const PemBlock* rsa = nullptr;
    for (const auto& b : *keys) {
        if (b.name == "PRIVATE KEY") pkcs8 = &b;
        if (b.name == "RSA PRIVATE KEY") rsa = &b;
    }
    if (!pkcs8 && !rsa) return err(std::string("no private key found"));
    EVP_PKEY* key = nullptr;
    if (pkcs8) {
        const unsigned char* p = pkcs8->der.data();
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8->der.size()));
    } else {
        const unsigned char* p = rsa->der.data();
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsa->der.size()));
    }
    if (key == nullptr) return err(fmt::format("invalid private key: {}", take_openssl_error()));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, &EVP_PKEY_free);

    bool first = true;
    for (const auto& b : *certs) {
        if (!is_certificate(b)) continue;
        X509* cert = decode_cert(b);
        if (cert == nullptr) return err(fmt::format("invalid client certificate: {}", take_openssl_error()));
        const int ok = first ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add0_chain_cert(ctx, cert);
        if (first || ok != 1) X509_free(cert);  // add0 keeps the reference on success
        if (ok != 1) return err(fmt::format("client certificate not accepted: {}", take_openssl_error()));
        first = false;
    }
    if (first) return err(std::string("no client certificate found"));
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return err(fmt::format("client key not accepted: {}", take_openssl_error()));
    return {};
}

Status set_host_check(SSL_CTX* ctx, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    unsigned char addr[16];
    const bool is_ip = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
    const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) return err(fmt::format("invalid broker host for TLS: {}", take_openssl_error()));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return {};
}

}  // namespace

std::string take_openssl_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Result<SslCtxPtr> build_tls_context(const TlsConfig& tls, const std::string& host) {
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return err(fmt::format("TLS context: {}", take_openssl_error()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (auto st = set_trust(ctx.get(), tls); !st) return err(st.error());
    if (!blank(tls.cert_pem) && !blank(tls.key_pem)) {
        if (auto st = set_client_identity(ctx.get(), tls); !st) return err(st.error());
    }
    if (auto st = set_host_check(ctx.get(), host); !st) return err(st.error());
    return ctx;
}

}  // namespace tavik::mqtt
