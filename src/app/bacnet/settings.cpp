#include "bacnet/settings.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tavik::bacnet {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &a.s_addr, 4);
    return out;
}

Result<std::vector<BacnetDevice>> read_devices(const json::Value& value) {
    return json::from_value<std::vector<BacnetDevice>>(value);
}

}  // namespace tavik::bacnet
