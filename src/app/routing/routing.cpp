#include "routing/routing.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tavik::routing {
namespace {
RouteError network_error(const std::string& network, std::string_view why) {
    return RouteError{RouteError::Kind::InvalidNetwork, fmt::format("'{}' {}", network, why)};
}

std::optional<RouteError> check_network(const std::string& network) {
    const auto slash = network.find('/');
    if (slash == std::string::npos) return network_error(network, "missing /prefix");
    const auto address = parse_ipv4(std::string_view(network).substr(0, slash));
    if (!address) return network_error(network, "bad IP address");
    const auto prefix = parse_unsigned(std::string_view(network).substr(slash + 1), 255);
    if (!prefix) return network_error(network, "bad prefix");
    if (*prefix > 32) return network_error(network, "prefix must be 0-32");
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    const std::uint32_t value = ipv4_number(*address);
    if ((value & ~mask) != 0)
        return network_error(network,
                             fmt::format("has host bits set, did you mean {}/{}?", ipv4_text(value & mask), *prefix));
    return std::nullopt;
}

bool iface_ok(const std::string& iface) {
    // Only blanks may surround the name: a line break would add a line to the file.
    if (iface.find_first_of("\r\n") != std::string::npos) return false;
    std::string_view name = trim_space(iface);
    if (name.empty() || name.size() > 16) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name[0])) return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') return false;
    return true;
}
}  // namespace

std::string RouteError::text() const {
    switch (kind) {
        case Kind::InvalidNetwork: return "invalidNetwork: " + detail;
        case Kind::InvalidGateway: return "invalidGateway: " + detail;
        case Kind::InvalidIface: return "invalidIface: " + detail;
        case Kind::ParseFailed: return "parseFailed";
        case Kind::Io: return "ioError: " + detail;
    }
    return detail;
}

int RouteError::status() const { return kind == Kind::ParseFailed || kind == Kind::Io ? 500 : 400; }

std::optional<RouteError> validate_routes(const std::vector<ExtraRoute>& routes) {
    for (const auto& r : routes) {
        if (auto e = check_network(r.network)) return e;
        if (!parse_ipv4(r.gateway))
            return RouteError{RouteError::Kind::InvalidGateway, fmt::format("'{}' is not a valid IPv4 address", r.gateway)};
        if (!iface_ok(r.iface)) return RouteError{RouteError::Kind::InvalidIface, fmt::format("'{}'", r.iface)};
    }
    return std::nullopt;
}

Result<std::vector<ExtraRoute>, RouteError> parse_routes_text(std::string_view text) {
    std::vector<ExtraRoute> routes;
    for (std::string_view line : split_lines(text)) {
        line = trim_space(line);
        if (line.empty()) continue;
        auto fields = split_space(line);
        if (fields.size() != 3) return Err{RouteError{RouteError::Kind::ParseFailed, {}}};
        routes.push_back(ExtraRoute{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
    }
    return routes;
}

std::string routes_file_text(const std::vector<ExtraRoute>& routes) {
    std::string out;
    for (const auto& r : routes) fmt::format_to(std::back_inserter(out), "{} {} {}\n", r.network, r.gateway, r.iface);
    return out;
}

}  // namespace tavik::routing
