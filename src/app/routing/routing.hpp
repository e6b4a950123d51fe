#pragma once
// Extra static IPv4 routes kept in "extra_routing.conf": the records, their
// checks and the file's text form. No I/O here; the HTTP handlers read and
// write the file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/record.hpp"

namespace tavik::routing {

inline constexpr const char* kRoutesFile = "extra_routing.conf";

struct ExtraRoute {
    std::string network;
    std::string gateway;
    std::string iface;
};

constexpr auto json_record(const ExtraRoute*) {
    return json::record("ExtraRoute", json::field<&ExtraRoute::network>("network"),
                        json::field<&ExtraRoute::gateway>("gateway"), json::field<&ExtraRoute::iface>("iface"));
}

struct RouteError {
    enum class Kind { InvalidNetwork, InvalidGateway, InvalidIface, ParseFailed, Io };
    Kind kind;
    std::string detail;

    std::string text() const;
    int status() const;
};

// Checks routes in order (network, gateway, iface each); the first failure.
std::optional<RouteError> validate_routes(const std::vector<ExtraRoute>& routes);
// The file's lines; a line that does not split into three fields fails.
Result<std::vector<ExtraRoute>, RouteError> parse_routes_text(std::string_view text);
std::string routes_file_text(const std::vector<ExtraRoute>& routes);

}  // namespace tavik::routing
