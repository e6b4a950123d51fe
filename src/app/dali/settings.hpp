#pragma once
// The DALI settings under /dali/conf/ch{n} as they are stored, read through
// the record reader; dali_read_gear_list and the runtime start turn them into
// the lines' setup.
#include <cstdint>
#include <optional>

#include "json/record.hpp"

namespace tavik::dali {

// One member of /dali/conf/ch{n}/gear as it is stored; what is not a
// non-negative integer reads as none.
struct DaliPollConf {
    std::optional<uint64_t> level;   // seconds
    std::optional<uint64_t> status;  // seconds
};
struct DaliGearConf {
    std::optional<uint64_t> type;  // its low 8 bits are the device type
    DaliPollConf poll;
};
constexpr auto json_record(const DaliPollConf*) {
    return json::record("DaliPollConf", json::field<&DaliPollConf::level>("level", json::kLenient),
                        json::field<&DaliPollConf::status>("status", json::kLenient));
}
constexpr auto json_record(const DaliGearConf*) {
    return json::record("DaliGearConf", json::field<&DaliGearConf::type>("type", json::kLenient),
                        json::field<&DaliGearConf::poll>("poll", json::kLenient));
}

}  // namespace tavik::dali
