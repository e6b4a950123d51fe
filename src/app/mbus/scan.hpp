#pragma once
// The secondary-address search: wildcard id masks narrowed digit by digit from
// the right until every meter on the line answers alone. Found meters are
// written into the model as they are found.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "mbus/transport.hpp"

namespace tavik::mbus {

struct MbusScanContext {
    std::string channel;
    uint64_t found_count = 0;
    bool settings_changed = false;
    std::vector<std::string> problems;
};

inline constexpr uint32_t kScanDepth = 8;

// An error text ends the whole search.
Status mbus_scan_probe(MbusTransport& t, const MbusTiming& timing, const std::string& id_mask, uint32_t depth,
                       MbusScanContext& ctx);
Status mbus_scan_narrow(MbusTransport& t, const MbusTiming& timing, const std::string& id_mask, uint32_t depth,
                        MbusScanContext& ctx);

}  // namespace tavik::mbus
