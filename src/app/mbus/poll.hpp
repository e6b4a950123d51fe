#pragma once
// Transactions with one meter: reading it by primary or secondary address
// (SND_NKE, select, REQ_UD2 pages with the frame count bit), selecting it by
// identification number for jobs, and the small helpers the jobs share.
// Runs on the channel thread, on its transport.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "mbus/decode.hpp"
#include "mbus/transport.hpp"

namespace tavik::mbus {

struct MbusPollTarget {
    std::optional<uint16_t> manufacturer;
    std::string id_mask;
    std::optional<uint8_t> primary_address;
};

struct MbusPollError {
    enum class Kind : uint8_t { NoResponse, BadReply, SelectFailed, Decode };
    Kind kind = Kind::BadReply;
    std::string text;  // Decode: the decoder's text
};

// Pages a read may take before the meter counts as faulty.
inline constexpr int kMaxPages = 16;

Result<MbusReading, MbusPollError> mbus_poll_meter(MbusTransport& t, const MbusPollTarget& target, Duration window);

// Select by identification number (wildcard manufacturer); the caller sends
// SND_NKE to 0xFD first.
Status mbus_select_by_serial(MbusTransport& t, std::string_view id_mask, Duration window);

// True when there is no existing value or the update adds or changes a member.
bool mbus_conf_would_change(const std::optional<nlohmann::json>& existing, const nlohmann::json& update);

// Pairs of hexadecimal digits (either case) as bytes; the text is already checked.
Bytes mbus_parse_hex_pairs(std::string_view text);

}  // namespace tavik::mbus
