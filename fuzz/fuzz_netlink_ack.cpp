// The rtnetlink answers wgiface reads after its link request: one datagram
// of netlink messages, among them (or not) the acknowledgement of our
// sequence number and port. An error answer gives a positive error number
// the caller can print; the request built for a name from the input holds
// its own length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netlink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    constexpr std::uint32_t seq = 0x5EED0001;
    constexpr std::uint32_t port = 0x00004242;
    int error_number = 0;
    switch (wgiface::read_ack(data, size, seq, port, &error_number)) {
        case wgiface::AckResult::error:
            if (error_number <= 0 || error_number > 4095) std::abort();
            break;
        case wgiface::AckResult::ok:
        case wgiface::AckResult::not_ours:
        case wgiface::AckResult::malformed:
            if (error_number != 0) std::abort();
            break;
    }

    const std::string name(reinterpret_cast<const char*>(data), std::min(size, wgiface::kIfNameSize - 1));
    const auto request = wgiface::link_request(16, wgiface::kNewLinkFlags, seq, name);
    std::uint32_t length = 0;
    std::memcpy(&length, request.data(), sizeof length);
    if (length != request.size() || request.size() % 4 != 0) std::abort();
    return 0;
}
