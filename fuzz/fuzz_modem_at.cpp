// The modem's answer lines, unsolicited lines and stored-message answers, as a
// faulty or hostile modem could send them: each input line goes through every
// answer parser, the unsolicited-line handler and the stored-message readers
// (one read, one listing), and the first two lines form an outgoing request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ascii.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "modem/parse.hpp"
#include "modem/port.hpp"
#include "modem/sms.hpp"

using namespace tavik::modem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    UrcState urc;
    std::string caller;
    const UrcHandler handler = [&](std::string_view line) {
        return handle_unsolicited(urc, line, [&](const std::string& n) { caller = n; });
    };
    StoredSmsReader read(false, "AT+CMGR=1", handler);
    StoredSmsReader list(true, "AT+CMGL=\"ALL\"", handler);
    bool read_open = true, list_open = true;
    std::vector<std::string> lines;

    std::size_t start = 0;
    while (start < input.size()) {
        auto nl = input.find('\n', start);
        std::string_view raw = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? input.size() : nl + 1;
        // The port hands on only text.
        if (!tavik::utf8_valid(raw)) continue;
        lines.emplace_back(raw);
        const std::string_view line = tavik::trim_ascii(raw);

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
        if (read_open) read_open = read.feed(raw) == StoredSmsReader::Step::More;
        if (list_open) list_open = list.feed(raw) == StoredSmsReader::Step::More;
    }
    for (auto* reader : {&read, &list})
        for (const auto& sms : reader->messages()) (void)tavik::json::Value(sms.header.sender).dump();
    (void)tavik::json::Value(caller).dump();
    if (lines.size() >= 2) {
        auto request = sanitize_sms(tavik::json::Value{{"number", lines[0]}, {"text", lines[1]}}, {});
        if (request) (void)tavik::json::Value(request->text).dump();
    }
    return 0;
}
