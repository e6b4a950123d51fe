#pragma once
// Parsers of the modem's answer and unsolicited lines. None of them touches the
// port: they turn text into records, so they run anywhere (inside a command's
// answer, on the fuzzer).
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "statra/value.hpp"

namespace tavik::modem {

// One status reading; every field starts empty.
struct ModemStatus {
    std::optional<std::string> qcsq_mode;
    std::vector<int32_t> qcsq_values;
    std::optional<int32_t> registration_stat;
    std::optional<std::string> registration_name;
    std::optional<std::string> operator_name;
    std::optional<std::string> rat;
    std::optional<std::string> band;
    std::optional<int32_t> channel;
};

struct QcsqReading {
    std::string mode;
    std::vector<int32_t> values;
};
struct ServingCell {
    std::string rat;
    std::string band;
    std::optional<int32_t> channel;
};

// Each takes the first line of its query's answer.
std::optional<QcsqReading> parse_qcsq(std::string_view line);
std::optional<int32_t> parse_csq_dbm(std::string_view line);  // 2 * rssi - 113
std::optional<int32_t> parse_creg(std::string_view line);
std::optional<std::string> parse_cops(std::string_view line);
std::optional<ServingCell> parse_qnwinfo(std::string_view line);
// "+CPIN: READY" -> "READY"; a line without the prefix is taken whole.
std::string parse_cpin(std::string_view line);
// Prefix stripped (or the whole line), upper case, trailing "F" padding removed.
std::string parse_iccid(std::string_view line);

std::string registration_name(int32_t stat);
statra::Value qcsq_json(const ModemStatus& status);
statra::Value network_json(const ModemStatus& status);

// What the unsolicited lines leave for the session to do with the port once no
// command runs. Every announced message index is kept (in order, once), so a
// second announcement before the session gets to read never hides the first.
struct UrcState {
    static constexpr std::size_t kMaxPendingReads = 255;
    std::deque<uint32_t> pending_reads;
    bool hang_up = false;

    void add_pending(uint32_t index);
    std::optional<uint32_t> take_pending();
};

// Receives the caller's number of a "+CLIP:" line.
using CallerSink = std::function<void(const std::string& number)>;

// True when the line (trimmed) is a ring, a new-message announcement, a caller
// line or "NO CARRIER"; records what it implies in `state`.
bool handle_unsolicited(UrcState& state, std::string_view line, const CallerSink& on_caller);

// The header line of a stored message ("+CMGR:" of one message, "+CMGL:" of a
// listing).
struct SmsHeader {
    std::optional<uint32_t> index;  // listing only
    std::string sender;             // without quotes, leading "+" and spaces
    // Characters the modem prints for the body, when the header tells (text-mode
    // parameters shown): the length, doubled for bodies shown as hexadecimal.
    std::optional<std::size_t> body_chars;
};
std::optional<SmsHeader> parse_cmgr_header(std::string_view line);
std::optional<SmsHeader> parse_cmgl_header(std::string_view line);

}  // namespace tavik::modem
