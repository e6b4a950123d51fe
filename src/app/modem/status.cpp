/*
 * Asks the modem for its state with four or five AT commands in a row and gathers the parsed
 * answers into one ModemStatus. Each reader sends its command through query(), which picks the
 * wanted line out of the answer, and leaves the meaning of that line to a parser. Nothing is kept
 * between calls.
 */
#include "modem/status.hpp"

#include <fmt/format.h>

namespace tavik::modem {

namespace {

// The first answer line of a query, or nothing; a failure is printed under
// `label` unless the label is empty.
std::optional<std::string> query(ModemPort& port, std::string_view command, std::string_view name,
                                 std::string_view label, const UrcHandler& handler, const DeviceEnv& env,
                                 const ModemTimings& timings) {
    auto answer = modem_command(port, command, timings.command, handler);
    if (!answer) {
        if (!label.empty()) env.print(fmt::format("[modem] {} failed: {}\n", label, answer.error().text()));
        return std::nullopt;
    }
    auto line = first_line(*answer, name);
    // Unlike a failed command, an answer without the wanted line is not printed, whatever the
    // label.
    if (!line) return std::nullopt;
    return std::move(*line);
}

}  // namespace

std::optional<QcsqReading> read_qcsq(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                     const ModemTimings& timings) {
    auto line = query(port, "AT+QCSQ", "qcsq", "qcsq", handler, env, timings);
    return line ? parse_qcsq(*line) : std::nullopt;
}

std::optional<int32_t> read_csq(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                const ModemTimings& timings) {
    auto line = query(port, "AT+CSQ", "csq", "csq", handler, env, timings);
    return line ? parse_csq_dbm(*line) : std::nullopt;
}

std::optional<int32_t> read_creg(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                 const ModemTimings& timings) {
    // The empty label keeps a failed registration query silent.
    auto line = query(port, "AT+CREG?", "reg", "", handler, env, timings);
    return line ? parse_creg(*line) : std::nullopt;
}

std::optional<std::string> read_cops(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                     const ModemTimings& timings) {
    auto line = query(port, "AT+COPS?", "cops", "cops", handler, env, timings);
    return line ? parse_cops(*line) : std::nullopt;
}

std::optional<ServingCell> read_qnwinfo(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                                        const ModemTimings& timings) {
    auto line = query(port, "AT+QNWINFO", "qnwinfo", "qnwinfo", handler, env, timings);
    return line ? parse_qnwinfo(*line) : std::nullopt;
}

// A failed query does not stop the later ones, and each is given timings.command afresh.
ModemStatus read_modem_status(ModemPort& port, const UrcHandler& handler, const DeviceEnv& env,
                              const ModemTimings& timings) {
    ModemStatus status;
    // AT+CSQ is sent only when AT+QCSQ gave no reading, so the two never mix in one status.
    if (auto qcsq = read_qcsq(port, handler, env, timings)) {
        status.qcsq_mode = std::move(qcsq->mode);
        status.qcsq_values = std::move(qcsq->values);
    } else if (auto dbm = read_csq(port, handler, env, timings)) {
        // The mode text tells readers that the list holds a single dBm value: a fallback reading
        // of -71 gives "CSQ" and {-71}.
        status.qcsq_mode = "CSQ";
        status.qcsq_values = {*dbm};
    }
    // Tests for presence, not value: a stat of 0 is still stored with its name.
    if (auto stat = read_creg(port, handler, env, timings)) {
        status.registration_stat = *stat;
        status.registration_name = registration_name(*stat);
    }
    status.operator_name = read_cops(port, handler, env, timings);
    if (auto cell = read_qnwinfo(port, handler, env, timings)) {
        status.rat = std::move(cell->rat);
        status.band = std::move(cell->band);
        status.channel = cell->channel;
    }
    return status;
}

}  // namespace tavik::modem
