/*
 * Turns single answer lines of the modem into values, JSON and queued work, with no input or
 * output of its own. Each parser strips its command's prefix and walks the comma-separated fields;
 * most give nullopt once a field they need is missing, so a caller can tell a refused line from a
 * reading. The JSON builders work from an already filled ModemStatus and give null while the
 * deciding readings are absent. Lasting state sits only in the caller's UrcState: unsolicited
 * lines put message indexes and a hang-up request there, and take_pending hands the indexes back
 * oldest first.
 */
#include "modem/parse.hpp"

#include <algorithm>

#include "foundation/ascii.hpp"
#include "modem/port.hpp"

namespace tavik::modem {

namespace {

using statra::Value;

// A line with neither prefix is passed on whole, so a bare "18,99" parses like "+CSQ: 18,99".
// Parsers that must refuse foreign lines call strip_any_prefix themselves instead.
std::string_view after_prefix_or_whole(std::string_view line, std::string_view with_plus,
                                       std::string_view without_plus) {
    auto rest = strip_any_prefix(line, {with_plus, without_plus});
    return rest ? *rest : line;
}

// Splits at the commas outside double quotes (a timestamp "24/01/31,10:00:00+08"
// stays one field); each field trimmed, quotes kept.
std::vector<std::string_view> quoted_fields(std::string_view text) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    // The loop runs one step past the text to flush the last field, and the size test comes first
    // so that text[i] is never read there. Empty text therefore gives one empty field, which lets
    // callers use element 0 unchecked.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ',' && !quoted)) {
            out.push_back(trim_ascii(text.substr(start, i - start)));
            start = i + 1;
        } else if (text[i] == '"') {
            quoted = !quoted;
        }
    }
    return out;
}

// Strips quotes, leading pluses and inner spaces, so "+372 555 01" becomes "37255501".
std::string clean_number(std::string_view text) {
    text = strip_quotes(text);
    while (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

// Characters printed for a body of `length` under the data coding scheme: 8-bit
// and UCS2 bodies are shown as hexadecimal, two characters per octet.
std::size_t printed_chars(std::size_t length, std::optional<uint32_t> dcs) {
    // With no coding known, the length is taken as a count of characters.
    if (!dcs) return length;
    const uint32_t d = *dcs;
    bool hex = false;
    // With the top bit clear, bits 2 and 3 choose the alphabet: coding 8 gives 2 (UCS2), so 70
    // octets print as 140 characters, while coding 0 keeps the length.
    if ((d & 0x80) == 0) {
        const uint32_t alphabet = (d >> 2) & 3;
        hex = alphabet == 1 || alphabet == 2;
    } else if ((d & 0xF0) == 0xF0) {
        // In this group bit 2 marks 8-bit data: 0xF4 doubles the length, 0xF0 does not.
        hex = (d & 0x04) != 0;
    } else if ((d & 0xF0) == 0xE0) {
        hex = true;
    }
    return hex ? 2 * length : length;
}

// Longest body a header may announce; anything above is not believed.
constexpr uint32_t kMaxBodyLength = 4096;

}  // namespace

std::optional<QcsqReading> parse_qcsq(std::string_view line) {
    Fields fields(after_prefix_or_whole(line, "+QCSQ:", "QCSQ:"));
    auto first = fields.next_field();
    QcsqReading reading;
    reading.mode = std::string(strip_quotes(first.value_or("")));
    if (reading.mode.empty()) return std::nullopt;
    // Fields that are not integers are passed over; a mode with no values at all is still a
    // reading.
    while (auto field = fields.next_field())
        if (auto v = parse_i32(*field)) reading.values.push_back(*v);
    return reading;
}

std::optional<int32_t> parse_csq_dbm(std::string_view line) {
    Fields fields(after_prefix_or_whole(line, "+CSQ:", "CSQ:"));
    auto rssi = parse_i32(fields.next_field().value_or(""));
    auto second = fields.next_field();
    if (!rssi || !second || !parse_i32(*second)) return std::nullopt;
    // Widened to 64 bits so that doubling an extreme reading cannot overflow before the range
    // check. A reading of 18 gives 36 - 113 = -77 dBm.
    const int64_t dbm = 2 * int64_t{*rssi} - 113;
    if (dbm < INT32_MIN || dbm > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(dbm);
}

std::optional<int32_t> parse_creg(std::string_view line) {
    Fields fields(after_prefix_or_whole(line, "+CREG:", "CREG:"));
    auto first = fields.next_field();
    auto second = fields.next_field();
    // The answer to a query has two fields ("0,1" gives 1), an unsolicited report may have one
    // ("5" gives 5), so the first field counts only when there is no second.
    return parse_i32(second ? *second : first.value_or(""));
}

std::optional<std::string> parse_cops(std::string_view line) {
    auto rest = strip_any_prefix(line, {"+COPS:", "COPS:"});
    if (!rest) return std::nullopt;
    Fields fields(*rest);
    fields.next_field();
    // An answer that stops after the mode, such as "+COPS: 0", names no operator and ends here.
    if (!fields.next_field()) return std::nullopt;
    auto third = fields.next_field();
    if (!third) return std::nullopt;
    auto name = strip_quotes(*third);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<ServingCell> parse_qnwinfo(std::string_view line) {
    auto rest = strip_any_prefix(line, {"+QNWINFO:", "QNWINFO:"});
    if (!rest) return std::nullopt;
    Fields fields(*rest);
    ServingCell cell;
    cell.rat = std::string(strip_quotes(fields.next_field().value_or("")));
    if (cell.rat.empty() || iequals(cell.rat, "No Service") || iequals(cell.rat, "NONE"))
        return std::nullopt;
    if (!fields.next_field()) return std::nullopt;
    auto band = fields.next_field();
    if (!band) return std::nullopt;
    cell.band = std::string(strip_quotes(*band));
    // The channel is optional: a missing or non-numeric one leaves the rest of the cell valid.
    if (auto channel = fields.next_field()) cell.channel = parse_i32(*channel);
    return cell;
}

std::string parse_cpin(std::string_view line) {
    return std::string(trim_ascii(after_prefix_or_whole(line, "+CPIN:", "CPIN:")));
}

std::string parse_iccid(std::string_view line) {
    // Upper case comes first so that a lower-case "f" used as filler at the end is removed too.
    std::string id = to_upper_ascii(trim_ascii(after_prefix_or_whole(line, "+QCCID:", "QCCID:")));
    while (!id.empty() && id.back() == 'F') id.pop_back();
    return id;
}

std::string registration_name(int32_t stat) {
    switch (stat) {
        case 0: return "not_registered";
        case 1: return "registered";
        case 2: return "searching";
        case 3: return "denied";
        case 5: return "roaming";
        default: return "unknown";
    }
}

Value qcsq_json(const ModemStatus& status) {
    if (!status.qcsq_mode && status.qcsq_values.empty()) return nullptr;
    Value values = Value::array();
    for (int32_t v : status.qcsq_values) values.push_back(v);

    struct Row {
        std::string_view mode;
        std::vector<std::string_view> keys;
    };
    // Keys name the values by position, so their order must match the order in which the modem
    // lists them for that mode.
    static const Row rows[] = {
        {"GSM", {"rssi"}},
        {"CSQ", {"rssi"}},
        {"WCDMA", {"rssi", "rscp", "ecio"}},
        {"TDSCDMA", {"rssi", "rscp", "ecio"}},
        {"LTE", {"rssi", "rsrp", "sinrRaw", "rsrq"}},
        {"CDMA", {"rssi", "ecio"}},
        {"EVDO", {"rssi", "ecio", "sinrRaw"}},
        {"CDMA-EVDO", {"rssi", "ecio", "evdoEcio", "evdoSinrRaw"}},
    };
    Value parsed = nullptr;
    if (status.qcsq_mode) {
        for (const Row& row : rows) {
            // The mode must match exactly, and too few values leave "parsed" null; surplus values
            // appear only in "values".
            if (row.mode != *status.qcsq_mode || status.qcsq_values.size() < row.keys.size()) continue;
            // Every key starts as null, so readers find the same set of keys whatever the mode.
            parsed = Value::object();
            for (const char* key :
                 {"rssi", "rscp", "ecio", "rsrp", "sinrRaw", "sinrDb", "rsrq", "evdoEcio", "evdoSinrRaw"})
                parsed[key] = nullptr;
            for (std::size_t i = 0; i < row.keys.size(); ++i)
                parsed[std::string(row.keys[i])] = status.qcsq_values[i];
            if (row.mode == "LTE") {
                // Each step rounded to single precision, as the modem's own tools do.
                volatile float db = static_cast<float>(status.qcsq_values[2]);
                // The volatile store between the steps keeps the multiplication and subtraction
                // from being fused or done in wider precision. A raw 195 gives 39, then 19 dB.
                db = db * 0.2f;
                db = db - 20.0f;
                parsed["sinrDb"] = static_cast<double>(db);
            }
            break;
        }
    }
    Value out = Value::object();
    out["mode"] = status.qcsq_mode ? Value(*status.qcsq_mode) : Value(nullptr);
    out["values"] = std::move(values);
    out["parsed"] = std::move(parsed);
    return out;
}

Value network_json(const ModemStatus& status) {
    if (!status.registration_stat) return nullptr;
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); };
    Value out = Value::object();
    out["stat"] = *status.registration_stat;
    out["status"] = registration_name(*status.registration_stat);
    out["operator"] = text_or_null(status.operator_name);
    out["rat"] = text_or_null(status.rat);
    out["band"] = text_or_null(status.band);
    out["channel"] = status.channel ? Value(*status.channel) : Value(nullptr);
    return out;
}

void UrcState::add_pending(uint32_t index) {
    // An index already waiting keeps its place, so one message is not queued twice.
    if (std::find(pending_reads.begin(), pending_reads.end(), index) != pending_reads.end()) return;
    // When the queue is full the oldest index gives way to the new one.
    if (pending_reads.size() >= kMaxPendingReads) pending_reads.pop_front();
    pending_reads.push_back(index);
}

std::optional<uint32_t> UrcState::take_pending() {
    if (pending_reads.empty()) return std::nullopt;
    uint32_t index = pending_reads.front();
    pending_reads.pop_front();
    return index;
}

// True means the line was consumed here; false leaves it to the caller, as for a new-message
// notice without a readable index.
bool handle_unsolicited(UrcState& state, std::string_view raw, const CallerSink& on_caller) {
    const std::string_view line = trim_ascii(raw);
    if (iequals(line, "RING") || line.starts_with("+CRING")) {
        state.hang_up = true;
        return true;
    }
    if (auto rest = strip_any_prefix(line, {"+CMTI:", "CMTI:"})) {
        Fields fields(*rest);
        fields.next_field();
        if (auto second = fields.next_field()) {
            if (auto index = parse_u32(*second)) {
                state.add_pending(*index);
                return true;
            }
        }
    }
    if (to_upper_ascii(line.substr(0, 6)) == "+CLIP:") {
        std::string_view number;
        auto q1 = line.find('"');
        // Without a first quote the second search is skipped, and the number is then taken from
        // after the colon up to the first comma.
        auto q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
        if (q2 != std::string_view::npos) {
            number = trim_ascii(line.substr(q1 + 1, q2 - q1 - 1));
        } else {
            auto colon = line.find(':');
            auto rest = line.substr(colon + 1);
            number = strip_quotes(trim_ascii(rest.substr(0, rest.find(','))));
        }
        // A call with an empty number is not consumed: no callback runs and hang_up stays as it
        // was.
        if (!number.empty()) {
            while (!number.empty() && number.front() == '+') number.remove_prefix(1);
            std::string cleaned;
            for (char c : number)
                if (c != ' ') cleaned += c;
            if (on_caller) on_caller(cleaned);
            state.hang_up = true;
            return true;
        }
    }
    return iequals(line, "NO CARRIER");
}

std::optional<SmsHeader> parse_cmgr_header(std::string_view line) {
    auto rest = strip_any_prefix(line, {"+CMGR:", "CMGR:"});
    if (!rest) return std::nullopt;
    SmsHeader header;
    Fields fields(*rest);
    fields.next_field();
    if (auto second = fields.next_field()) header.sender = clean_number(*second);
    // With the text-mode parameters shown, a received message's header has eleven
    // fields (status, sender, name, time stamp, type, first octet, protocol, coding,
    // centre, its type, length); a stored outgoing one has its coding one earlier.
    auto all = quoted_fields(*rest);
    // Only the exact field count is trusted for finding the length; with any other layout the
    // sender is still returned, but body_chars is not set.
    if (all.size() == 11) {
        const bool stored_outgoing = strip_quotes(all[0]).starts_with("STO");
        auto dcs = parse_u32(all[stored_outgoing ? 6 : 7]);
        auto length = parse_u32(all[10]);
        // The limit applies to the announced length before doubling, so body_chars can reach 8192.
        if (length && *length <= kMaxBodyLength) header.body_chars = printed_chars(*length, dcs);
    }
    return header;
}

std::optional<SmsHeader> parse_cmgl_header(std::string_view line) {
    auto rest = strip_any_prefix(line, {"+CMGL:", "CMGL:"});
    if (!rest) return std::nullopt;
    // Quote-aware splitting matters here: the comma inside a quoted time stamp would otherwise
    // turn seven fields into eight and the length would be missed.
    auto all = quoted_fields(*rest);
    auto index = parse_u32(all[0]);
    // The index is the one required field, since without it the stored message cannot be
    // addressed.
    if (!index) return std::nullopt;
    SmsHeader header;
    header.index = index;
    if (all.size() >= 3) header.sender = clean_number(all[2]);
    // The listing does not show the coding: counting the length in characters
    // can only stop short of a hexadecimal body, never run past it.
    if (all.size() == 7) {
        auto length = parse_u32(all[6]);
        if (length && *length <= kMaxBodyLength) header.body_chars = *length;
    }
    return header;
}

}  // namespace tavik::modem
