// What a faulty or hostile modem sends on its AT port, read the way the
// session reads it: through the serial line (the fake of the line seam) into
// the port, which cuts lines, waits for the SMS prompt and gathers an answer
// up to its final result code. The input's first byte spreads the bytes over
// time in pieces, its second picks the reads in turn (a line, a command's
// answer, a stored-message read or listing, the prompt) and whether the line
// ends in silence or end of stream; the rest is what the modem sends. Every
// line read goes through the answer parsers, the unsolicited-line handler and
// the stored-message readers, and the first two lines form an outgoing request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ascii.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "modem/parse.hpp"
#include "modem/port.hpp"
#include "modem/sms.hpp"
#include "serial/fake_line.hpp"

using namespace tavik::modem;

namespace {

void parse_line(std::string_view line, const UrcHandler& handler) {
    ModemStatus status;
    if (auto q = parse_qcsq(line)) {
        status.qcsq_mode = q->mode;
        status.qcsq_values = q->values;
    }
    if (auto dbm = parse_csq_dbm(line)) status.qcsq_values.push_back(*dbm);
    if (auto stat = parse_creg(line)) status.registration_stat = stat;
    status.operator_name = parse_cops(line);
    if (auto cell = parse_qnwinfo(line)) {
        status.rat = cell->rat;
        status.band = cell->band;
        status.channel = cell->channel;
    }
    (void)qcsq_json(status).dump();
    (void)network_json(status).dump();
    (void)parse_cpin(line);
    (void)parse_iccid(line);
    (void)parse_cmgr_header(line);
    (void)parse_cmgl_header(line);
    Fields fields(line);
    while (fields.next_field()) {
    }
    (void)handler(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (size > 40000) return -1;
    const uint8_t piece = data[0];
    const uint8_t plan = data[1];
    const std::span<const uint8_t> input(data + 2, size - 2);

    auto owned = std::make_unique<tavik::serial::FakeSerialLine>();
    tavik::serial::FakeSerialLine& line = *owned;
    // A piece size of 0 sends everything at once; otherwise pieces 1 ms apart.
    const std::size_t step = piece == 0 ? input.size() : piece;
    for (std::size_t at = 0; at < input.size(); at += step)
        line.arrive(input.subspan(at, std::min(step, input.size() - at)), std::chrono::milliseconds(at / step));
    const bool ends_in_eof = (plan & 0x80) != 0;

    ModemPort port(std::move(owned));
    uint64_t printed = 0;
    port.set_print([&](std::string_view) { ++printed; });

    UrcState urc;
    std::string caller;
    const UrcHandler handler = [&](std::string_view l) {
        return handle_unsolicited(urc, l, [&](const std::string& n) { caller = n; });
    };
    StoredSmsReader read(false, "AT+CMGR=1", handler);
    StoredSmsReader list(true, "AT+CMGL=\"ALL\"", handler);
    bool read_open = true, list_open = true;
    std::vector<std::string> lines;
    const auto limit = std::chrono::seconds(2);

    for (unsigned round = 0; round < 4096; ++round) {
        if (ends_in_eof && line.pending() == 0)
            line.fail_reads = tavik::serial::SerialError{tavik::serial::SerialErrorKind::EndOfInput, 0, "end"};
        bool timed_out = false;
        bool ended = false;
        switch ((plan >> (2 * (round % 3))) & 3) {
            case 0: {
                std::string raw;
                auto r = port.read_line(raw, port.now() + limit);
                if (!r) {
                    ended = r.error().kind == ModemError::Kind::Eof;
                    break;
                }
                if (*r == LineWait::TimedOut) {
                    timed_out = true;
                    break;
                }
                // A line is text without its line feed, never longer than kept.
                if (raw.find('\n') != std::string::npos || raw.size() >= kMaxLineBytes || !tavik::utf8_valid(raw))
                    std::abort();
                const std::string_view trimmed = tavik::trim_ascii(raw);
                parse_line(trimmed, handler);
                if (read_open) read_open = read.feed(raw) == StoredSmsReader::Step::More;
                if (list_open) list_open = list.feed(raw) == StoredSmsReader::Step::More;
                if (lines.size() < 2) lines.emplace_back(raw);
                break;
            }
            case 1: {
                auto answer = read_answer(port, "AT+QCSQ", limit, handler);
                if (!answer) {
                    ended = answer.error().kind == ModemError::Kind::Eof;
                    timed_out = answer.error().kind == ModemError::Kind::Timeout;
                    break;
                }
                for (const auto& l : *answer) {
                    // Answer lines are trimmed and never empty, nor the final line.
                    if (l.empty() || tavik::trim_ascii(l) != l || tavik::iequals(l, "OK")) std::abort();
                    parse_line(l, handler);
                }
                (void)first_line(*answer, "qcsq");
                break;
            }
            case 2: {
                const bool listing = (round & 4) != 0;
                auto stored = read_stored_messages(port, listing ? "AT+CMGL=\"ALL\"" : "AT+CMGR=1", listing, limit,
                                                   handler);
                if (!stored) {
                    ended = stored.error().kind == ModemError::Kind::Eof;
                    timed_out = stored.error().kind == ModemError::Kind::Timeout;
                    break;
                }
                for (const auto& sms : *stored) {
                    (void)tavik::json::Value(sms.header.sender).dump();
                    for (const auto& l : sms.lines) (void)tavik::json::Value(l).dump();
                }
                break;
            }
            default: {
                auto prompt = port.read_until('>', port.now() + limit);
                if (!prompt) {
                    ended = prompt.error().kind == ModemError::Kind::Eof;
                    timed_out = prompt.error().kind == ModemError::Kind::Timeout;
                    break;
                }
                if (prompt->empty() || prompt->back() != '>' || prompt->size() > 3 * kReadBufferSize) std::abort();
                break;
            }
        }
        if (ended) break;
        // Silence with nothing left to come ends the exchange.
        if (timed_out && line.pending() == 0 && !port.line_waiting()) break;
    }
    (void)printed;
    for (auto* reader : {&read, &list})
        for (const auto& sms : reader->messages()) (void)tavik::json::Value(sms.header.sender).dump();
    (void)tavik::json::Value(caller).dump();
    if (lines.size() >= 2) {
        auto request = sanitize_sms(tavik::json::Value{{"number", lines[0]}, {"text", lines[1]}}, {});
        if (request) (void)tavik::json::Value(request->text).dump();
    }
    return 0;
}
