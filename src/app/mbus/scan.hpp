#pragma once
// The secondary-address search: wildcard id masks narrowed digit by digit from
// the right until every meter on the line answers alone. Found meters are
// written into the model as they are found.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mbus/transport.hpp"

namespace tavik::mbus {

// Probes one secondary search makes at most. 250 meters whose numbers
// collide down to the last digit need about 7,600 (about 13,600 if every one
// of them also answers unreadably until its full number is probed); a line on
// which every select collides would take 1.1e8, about three years.
inline constexpr uint64_t kMaxScanMeters = 250;
inline constexpr uint64_t kMaxScanProbes = 20'000;
inline constexpr const char* kScanStoppedText = "scan stopped";

struct MbusScanContext {
    std::string channel;
    uint64_t found_count = 0;
    bool settings_changed = false;
    std::vector<std::string> problems;
    uint64_t probes = 0;
    uint64_t max_probes = kMaxScanProbes;
    // The channel's stop count, raised by another thread, and its value when
    // the scan was requested: once it has grown the search ends before its
    // next probe.
    const std::atomic<uint64_t>* stops = nullptr;
    uint64_t stops_before = 0;
    bool stop_requested() const { return stops && stops->load() != stops_before; }
};

inline constexpr uint32_t kScanDepth = 8;

// An error text ends the whole search.
Status mbus_scan_probe(MbusTransport& t, const MbusTiming& timing, const std::string& id_mask, uint32_t depth,
                       MbusScanContext& ctx);
Status mbus_scan_narrow(MbusTransport& t, const MbusTiming& timing, const std::string& id_mask, uint32_t depth,
                        MbusScanContext& ctx);

}  // namespace tavik::mbus
