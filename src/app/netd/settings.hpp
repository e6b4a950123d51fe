#pragma once
// The network settings an administrator edits: the wired LAN, the cellular
// link and the preferred uplink, with their checks and normalisation. Pure
// computation; the settings document and the HTTP routes build on it.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace tavik::netd {

struct PingSettings {
    std::string ip;
    std::optional<std::string> ip2;
    std::uint64_t interval = 0;
    std::uint32_t error = 0;
};

struct LanServicesSettings {
    bool share = false;
    bool dhcp = false;
    std::string range_start;
    std::string range_end;
};

struct LanSettings {
    bool is_static = false;
    std::string address;
    std::string netmask;
    std::string gateway;
    std::string dns;
    std::string dns2;
    LanServicesSettings services;
    std::optional<PingSettings> ping;
};

struct WwanSettings {
    bool enabled = false;
    std::string apn;
    PingSettings ping;
};

// The number doubles as the priority in the settings document.
enum class PrimaryLink : std::uint8_t { Lan = 0, Modem = 1 };

struct NetdSettings {
    LanSettings lan;
    WwanSettings wwan;
    PrimaryLink primary_link = PrimaryLink::Lan;
};

constexpr auto json_record(const PingSettings*) {
    return json::record("PingSettings", json::field<&PingSettings::ip>("ip"),
                        json::field<&PingSettings::ip2>("ip2"),
                        json::field<&PingSettings::interval>("interval"),
                        json::field<&PingSettings::error>("error"));
}
constexpr auto json_record(const LanServicesSettings*) {
    return json::record("LanServicesSettings", json::field<&LanServicesSettings::share>("share"),
                        json::field<&LanServicesSettings::dhcp>("dhcp"),
                        json::field<&LanServicesSettings::range_start>("rangeStart"),
                        json::field<&LanServicesSettings::range_end>("rangeEnd"));
}
constexpr auto json_record(const LanSettings*) {
    return json::record("LanSettings", json::field<&LanSettings::is_static>("static"),
                        json::field<&LanSettings::address>("address"),
                        json::field<&LanSettings::netmask>("netmask"),
                        json::field<&LanSettings::gateway>("gateway"), json::field<&LanSettings::dns>("dns"),
                        json::field<&LanSettings::dns2>("dns2"),
                        json::field<&LanSettings::services>("services"),
                        json::field<&LanSettings::ping>("ping"));
}
constexpr auto json_record(const WwanSettings*) {
    return json::record("WwanSettings", json::field<&WwanSettings::enabled>("enabled"),
                        json::field<&WwanSettings::apn>("apn"), json::field<&WwanSettings::ping>("ping"));
}
constexpr auto json_enum(const PrimaryLink*) { return json::enumeration("lan", "modem"); }
constexpr auto json_record(const NetdSettings*) {
    return json::record("NetdSettings", json::field<&NetdSettings::lan>("lan"),
                        json::field<&NetdSettings::wwan>("wwan"),
                        json::field<&NetdSettings::primary_link>("primaryLink"));
}

PingSettings default_ping();
NetdSettings netd_defaults();

// Gives nothing when the ping is usable, else `code`.
std::optional<std::string> validate_ping(const PingSettings& ping, const char* code);
// The checks of a POST in their order; the first failing code.
std::optional<std::string> validate_netd_request(const NetdSettings& settings);
// What is written and answered: empty texts get defaults, unusable pings
// are replaced or dropped, a disabled cellular link is never preferred.
NetdSettings normalize_netd_settings(NetdSettings settings);

}  // namespace tavik::netd
