#pragma once
// Compact frames (CI 0x73, 0x79, 0x7B) carry only record data and a format
// signature; the record headers come from an earlier full telegram of the same
// format. A meter's full telegrams are remembered as layouts (at most four,
// newest last) and compact frames are rebuilt from them into a full payload
// for the record decoder. Pure.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wmbus/telegram.hpp"

namespace tavik::wmbus {

inline constexpr std::size_t kMaxLayouts = 4;
inline constexpr std::size_t kMaxRecordHeader = 24;

struct LayoutEntry {
    Bytes header;  // DIF, DIFEs, VIF (with its plain-text unit), VIFEs
    std::size_t data_length = 0;
};

struct Layout {
    uint16_t signature = 0;
    std::vector<LayoutEntry> entries;
};

using Layouts = std::vector<Layout>;

void wmbus_learn_layout(Layouts& layouts, std::span<const uint8_t> payload);
std::optional<Bytes> wmbus_rebuild_compact(const Layouts& layouts, std::span<const uint8_t> payload);

}  // namespace tavik::wmbus
