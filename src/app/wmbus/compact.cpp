#include "wmbus/compact.hpp"

#include <algorithm>
#include <array>

#include "foundation/crc16.hpp"

namespace tavik::wmbus {

namespace {

// Data bytes by the low four bits of the DIF; -1: variable length or special function.
constexpr std::array<int, 16> kDataLength = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, -1, 6, -1};

uint16_t signature_of(const std::vector<LayoutEntry>& entries) {
    uint16_t reg = 0;
    for (const auto& e : entries) reg = crc_en13757_update(reg, e.header);
    return crc_en13757_final(reg);
}

}  // namespace

void wmbus_learn_layout(Layouts& layouts, std::span<const uint8_t> payload) {
    const std::size_t h = ci_header_length(payload);
    if (payload.size() < h) return;
    std::vector<LayoutEntry> entries;
    std::size_t i = h;
    const std::size_t n = payload.size();
    while (i < n) {
        if (payload[i] == 0x2F) {
            ++i;
            continue;
        }
        const uint8_t dif = payload[i];
        const int data_length = kDataLength[dif & 0x0F];
        if (data_length < 0) return;
        LayoutEntry e;
        auto take = [&]() -> bool {
            if (i >= n || e.header.size() >= kMaxRecordHeader) return false;
            e.header.push_back(payload[i++]);
            return true;
        };
        if (!take()) return;
        while (e.header.back() & 0x80)
            if (!take()) return;
        if (!take()) return;  // VIF
        const uint8_t vif = e.header.back();
        if ((vif & 0x7F) == 0x7C) {
            if (!take()) return;
            const std::size_t text = e.header.back();
            for (std::size_t k = 0; k < text; ++k)
                if (!take()) return;
        }
        bool extended = vif & 0x80;
        while (extended) {
            if (!take()) return;
            extended = e.header.back() & 0x80;
        }
        const auto len = static_cast<std::size_t>(data_length);
        if (n - i < len) return;
        i += len;
        e.data_length = len;
        entries.push_back(std::move(e));
    }
    if (entries.empty()) return;
    Layout layout{signature_of(entries), std::move(entries)};
    std::erase_if(layouts, [&](const Layout& l) { return l.signature == layout.signature; });
    layouts.push_back(std::move(layout));
    if (layouts.size() > kMaxLayouts) layouts.erase(layouts.begin());
}

std::optional<Bytes> wmbus_rebuild_compact(const Layouts& layouts, std::span<const uint8_t> payload) {
    const std::size_t h = ci_header_length(payload);
    if (payload.size() < h) return std::nullopt;
    std::span<const uint8_t> body = payload.subspan(h);
    if (h >= 2 && body.size() >= 2 && body[0] == 0x2F && body[1] == 0x2F) body = body.subspan(2);
    if (body.size() < 4) return std::nullopt;
    const uint16_t signature = static_cast<uint16_t>(body[0] | (body[1] << 8));
    const uint16_t data_crc = static_cast<uint16_t>(body[2] | (body[3] << 8));
    std::span<const uint8_t> data = body.subspan(4);
    auto it = std::find_if(layouts.begin(), layouts.end(), [&](const Layout& l) { return l.signature == signature; });
    if (it == layouts.end()) return std::nullopt;
    Bytes full{0x78};
    for (const auto& e : it->entries) {
        if (data.size() < e.data_length) return std::nullopt;
        full.insert(full.end(), e.header.begin(), e.header.end());
        full.insert(full.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(e.data_length));
        data = data.subspan(e.data_length);
    }
    for (uint8_t b : data)
        if (b != 0x2F) return std::nullopt;
    if (crc_en13757(std::span<const uint8_t>(full).subspan(1)) != data_crc) return std::nullopt;
    return full;
}

}  // namespace tavik::wmbus
