#pragma once
// From an M-Bus response's application layer to the reading the controller
// publishes: the meter's identity and one named value per data record (unit,
// scaling, function, tariff, storage, subunit), or raw entries for records
// without a named quantity. Shared by wired and wireless M-Bus; writes nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tavik::mbus {

struct MbusValueEntry {
    std::string base_key;  // "energy", "volumeFlow", ...
    uint8_t function = 0;
    uint32_t tariff = 0;
    uint64_t storage = 0;
    uint32_t subunit = 0;
    nlohmann::json value;  // the MbusValue object
};

struct MbusPage {
    std::string serial;
    std::string manufacturer;
    std::string medium;
    std::vector<MbusValueEntry> values;
    std::vector<std::pair<std::string, nlohmann::json>> raw;
    bool more_records_follow = false;
    uint8_t version = 0;
    uint8_t medium_code = 0;
};

struct MbusReading {
    std::string serial;
    std::string manufacturer;
    std::string medium;
    nlohmann::json values = nlohmann::json::object();
    nlohmann::json raw = nlohmann::json::object();
    bool more_records_follow = false;
    uint8_t version = 0;
    uint8_t medium_code = 0;
};

// The identity a wireless link layer already carries.
struct MbusLinkIdentity {
    std::string serial;
    std::string manufacturer;
    uint8_t version = 0;
    uint8_t medium = 0;
};

// payload starts at the CI field.
Result<MbusPage> mbus_decode_records(std::span<const uint8_t> payload,
                                     const std::optional<MbusLinkIdentity>& link_identity = std::nullopt);
// At least one page.
MbusReading mbus_merge_pages(const std::vector<MbusPage>& pages);
Result<MbusReading> mbus_decode_single(std::span<const uint8_t> payload);
Result<std::vector<MbusPage>> mbus_decode_pages(const std::vector<std::vector<uint8_t>>& pages);

}  // namespace tavik::mbus
