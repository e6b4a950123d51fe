#include "nrv_868/packet.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "foundation/hex.hpp"

namespace tavik::nrv868 {
namespace {

constexpr size_t kRecordsAt = 14;

nlohmann::json number_or_null(const std::optional<float>& v) {
    return v ? nlohmann::json(static_cast<double>(*v)) : nlohmann::json();
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

Result<Reading, Reject> parse_packet(std::span<const uint8_t> p) {
    const size_t n = p.size();
    if (n < kMinPacket) return Err<Reject>{Reject::Short};
    if (p[0] != 0x02) return Err<Reject>{Reject::BadStart};
    const uint32_t stored = (uint32_t{p[n - 4]} << 24) | (uint32_t{p[n - 3]} << 16) | (uint32_t{p[n - 2]} << 8) | p[n - 1];
    if (crc32_jamcrc(p.first(n - 4)) != stored) return Err<Reject>{Reject::BadCrc};
    if (p[4] != 0x56 || p[5] != 0xFF || p[6] != 0xFF || p[7] != 0xFF) return Err<Reject>{Reject::BadHeader};

    Reading r;
    r.rssi = -static_cast<float>(p[1]);
    r.address = (uint32_t{p[8]} << 16) | (uint32_t{p[9]} << 8) | p[10];
    r.packet_id = p[11];
    // A record may reach into the CRC field: at most 4 bytes from a start before
    // n - 4 always stays inside the packet.
    size_t at = kRecordsAt;
    while (at < n - 4) {
        const uint8_t* rec = p.data() + at;
        switch (rec[0]) {
            case 0x30:
                r.voltage = static_cast<float>(be16(rec + 2)) / 1000.0f;
                at += 4;
                break;
            case 0x10:
                r.battery_voltage = static_cast<float>(rec[1]) * 7.5f / 255.0f;
                at += 2;
                break;
            case 0x20:
                r.temperature = static_cast<float>(static_cast<int16_t>(be16(rec + 2))) / 100.0f;
                at += 4;
                break;
            case 0x02:
                r.version = static_cast<float>(rec[1]) + static_cast<float>(rec[2]) / 100.0f;
                at += 3;
                break;
            default:
                return r;
        }
    }
    return r;
}

std::string_view signal_class(float rssi) {
    const int r = static_cast<int16_t>(std::lround(std::trunc(rssi)));
    if (r < -150) return "Invalid RSSI value";
    if (r <= -85) return "very weak";
    if (r <= -70) return "weak";
    if (r <= -60) return "fair";
    if (r <= -50) return "good";
    return "excellent";
}

nlohmann::json status_value(const Reading& r, uint64_t updated_ms) {
    return nlohmann::json{
        {"packet_id", static_cast<uint64_t>(r.packet_id)},
        {"rssi", static_cast<double>(r.rssi)},
        {"temperature", number_or_null(r.temperature)},
        {"voltage", number_or_null(r.voltage)},
        {"batteryVoltage", number_or_null(r.battery_voltage)},
        {"version", number_or_null(r.version)},
        {"updated", updated_ms},
        {"signal", std::string(signal_class(r.rssi))},
    };
}

std::string hex_dump(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3 + 1);
    for (uint8_t b : bytes) {
        out += hex_byte(b);
        out += ' ';
    }
    out += '\n';
    return out;
}

std::string rssi_text(float rssi) { return fmt::format("{}", rssi); }

}  // namespace tavik::nrv868
