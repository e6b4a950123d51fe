#pragma once
// The two rtnetlink link requests wgiface makes, built and checked by hand so
// the bytes are ours to test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wgiface {

inline constexpr std::uint16_t kNewLinkFlags = 0x605;  // request, ack, create, exclusive
inline constexpr std::uint16_t kDelLinkFlags = 0x005;  // request, ack
inline constexpr std::size_t kIfNameSize = 16;         // with its terminating NUL

// A link request (RTM_NEWLINK or RTM_DELLINK) for the interface name, with the
// link kind "wireguard". The name must be shorter than kIfNameSize.
std::vector<std::uint8_t> link_request(std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                                       const std::string& name);

enum class AckResult { ok, error, not_ours, malformed };

// Reads one received datagram: the acknowledgement for seq and port gives ok,
// or error with *error_number set; anything else is not_ours or malformed.
AckResult read_ack(const std::uint8_t* data, std::size_t len, std::uint32_t seq, std::uint32_t port,
                   int* error_number);

// Sends the request on a fresh rtnetlink socket and waits for its acknowledgement.
// 0 on success, else a negative error number (errno is set too).
int link_call(std::uint16_t type, std::uint16_t flags, const std::string& name);

}  // namespace wgiface
