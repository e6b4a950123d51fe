#pragma once
// The one WireGuard tunnel's settings in "wg1.conf": checks, the file's text
// form, the interface key pair made with the outside program `wg`, and the
// operations behind GET, POST and DELETE "/tavik/wireguard".
//
// The preshared key never leaves the program: answers show it as "***", and a
// POST that sends "***" back keeps the stored key. The private key is never
// answered at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/record.hpp"

namespace tavik::wireguard {

inline constexpr const char* kConfFile = "wg1.conf";
inline constexpr const char* kMaskedKey = "***";

struct WireguardRequest {
    std::string address;
    std::string endpoint;
    std::string peer_public_key;
    std::optional<std::string> peer_preshared_key;
    std::string allowed_ips;
    std::optional<std::uint64_t> persistent_keepalive;
};
constexpr auto json_record(const WireguardRequest*) {
    return json::record("WireguardRequest", json::field<&WireguardRequest::address>("address"),
                        json::field<&WireguardRequest::endpoint>("endpoint"),
                        json::field<&WireguardRequest::peer_public_key>("peerPublicKey"),
                        json::field<&WireguardRequest::peer_preshared_key>("peerPresharedKey"),
                        json::field<&WireguardRequest::allowed_ips>("allowedIps"),
                        json::field<&WireguardRequest::persistent_keepalive>("persistentKeepalive"));
}

// The tunnel's values, trimmed; a preshared key only when not blank.
struct TunnelValues {
    std::string address;
    std::string peer_public_key;
    std::optional<std::string> peer_preshared_key;
    std::string endpoint;
    std::string allowed_ips;
    std::optional<std::uint64_t> persistent_keepalive;
};

struct WireguardConfig {
    TunnelValues values;
    std::string private_key;
    std::optional<std::string> public_key;
};

bool is_ipv4_cidr(std::string_view text);
// Standard base64 of exactly 32 bytes: 44 characters ending in "=".
bool is_wireguard_key(std::string_view text);
// The code of the first failed check ("invalidAddress", ...), or nothing.
std::optional<std::string> validate_wireguard_request(const TunnelValues& values);
TunnelValues normalize_request(const WireguardRequest& request);
// What the audit entry shows: the request with any preshared key as "***".
nlohmann::json audit_value(const WireguardRequest& request);

// What a configuration file holds, as far as it holds it.
struct FileValues {
    std::optional<std::string> address;
    std::optional<std::string> private_key;
    std::optional<std::string> peer_public_key;
    std::optional<std::string> peer_preshared_key;
    std::optional<std::string> endpoint;
    std::optional<std::string> allowed_ips;
    std::optional<std::uint64_t> persistent_keepalive;
};
FileValues parse_conf_text(std::string_view text);
// The first "PrivateKey = value" line with a value that is not blank.
std::optional<std::string> private_key_in(std::string_view text);
std::string conf_file_text(const WireguardConfig& config);

// GET answers: the state of a configuration (preshared key masked), and the
// state without one, flagged invalid when a file exists but does not hold a
// whole valid configuration.
nlohmann::json state_of(const WireguardConfig& config);
nlohmann::json empty_state(bool invalid);

// `wg genkey`: the new key, or "genkey_failed: {}", "genkey_failed", "genkey_empty".
Result<std::string> generate_private_key();
// `wg pubkey` fed the private key; nothing on any failure.
std::optional<std::string> derive_public_key(const std::string& private_key);

// The operations of the routes on kConfFile in the working directory.
// Errors are the operation codes, answered 500 ("read_meta: {}", ...), and
// for a POST the check codes beginning with "invalid", answered 400.
Result<nlohmann::json> read_state();
Status write_config(const WireguardRequest& request);
Status delete_config();

}  // namespace tavik::wireguard
