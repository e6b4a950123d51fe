/*
 * Carries out a channel's jobs on the bus and writes their progress and results to the store.
 * mbus_run_job picks the runner: the scans fill the channel's scan record and add meters to the
 * configuration, while the two meter jobs return an error text or nothing, which becomes the
 * meter's command result. In each case the request path is set back to null after the result. Jobs
 * refused before they ran are answered by mbus_answer_unrun_job, which may run on another thread
 * while a command of the same meter is in progress; the mutex-guarded map of owed answers joins
 * the two sides.
 */
#include "mbus/command.hpp"

#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "datafile/datafile.hpp"
#include "foundation/hex.hpp"
#include "foundation/utf8.hpp"
#include "mbus/decode.hpp"
#include "mbus/channels.hpp"
#include "mbus/poll.hpp"
#include "mbus/runtime.hpp"
#include "mbus/scan.hpp"

namespace tavik::mbus {

namespace {

using nlohmann::json;

// Answers owed to requests turned away while a command of their meter ran:
// that command's own result, written when it ends, would hide an answer
// written meanwhile, so the owed one is written after it. One per meter (the
// latest text), so never more than the meters that take commands.
struct OwedAnswers {
    // Needed because answers are noted by the thread that posts a job and usually taken out by the
    // one that runs jobs.
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::string> by_meter;  // (channel, meter) -> error
};
OwedAnswers& owed_answers() {
    static OwedAnswers* o = new OwedAnswers;
    return *o;
}

void owe_answer(const std::string& channel, const std::string& meter, const std::string& error) {
    auto& o = owed_answers();
    std::lock_guard lock(o.mu);
    // A later refusal replaces an earlier one for the same meter, so two turned-away requests
    // leave one answer.
    o.by_meter.insert_or_assign(std::pair{channel, meter}, error);
}

// Writes the answer owed to the meter, if any, as its command result.
void settle_owed_answer(const DeviceEnv& env, const std::string& channel, const std::string& meter) {
    // The text is taken out under the lock and written after it is released. Taking it also erases
    // it, so when both threads try to settle the same answer only one of them writes it.
    std::optional<std::string> error;
    {
        auto& o = owed_answers();
        std::lock_guard lock(o.mu);
        if (auto it = o.by_meter.find(std::pair{channel, meter}); it != o.by_meter.end()) {
            error = std::move(it->second);
            o.by_meter.erase(it);
        }
    }
    if (error) mbus_set_command_result(env, channel, meter, "error", std::nullopt, *error);
}

// Marks the scan as running and clears the count, the list and the error of the scan before.
void start_scan_record(const DeviceEnv& env, const std::string& channel) {
    mbus_set(env, fmt::format("/mbus/status/{}/scan", channel),
             json{{"state", "running"}, {"foundCount", 0u}, {"found", nullptr}, {"error", nullptr}});
}

// A failed save is only reported; the result of the scan or address change is not altered by it.
void save_settings(const DeviceEnv& env, const std::string& channel) {
    if (auto saved = save_data_file(); !saved) mbus_report_save_failure(env, channel, saved.error());
}

// Searches by serial number with masks in which F stands for any digit. The ten starting masks
// differ in the last digit: d = '3' gives "FFFFFFF3", which addresses the meters whose serial ends
// in 3. Together they cover all serials. The probe collects finds and lesser problems in ctx.
void run_scan(const MbusJob& job, MbusTransport& t, const MbusTiming& timing) {
    const std::string& channel = job.channel;
    mbus_print(t, fmt::format("[mbus] channel {}: starting secondary scan\n", channel));
    start_scan_record(t.env, channel);
    MbusScanContext ctx;
    ctx.channel = channel;
    const auto stops = mbus_scan_stops(channel);
    // ctx holds a plain pointer, so the shared pointer above must stay alive until the last probe
    // is done.
    ctx.stops = stops.get();
    // The count taken at the request, not now: a stop written while this job waited in the queue
    // must still end it.
    ctx.stops_before = job.stops_before;
    std::string problem;
    for (char d = '0'; d <= '9'; ++d) {
        auto probe = mbus_scan_probe(t, timing, fmt::format("{}{}", "FFFFFFF", d), 1, ctx);
        // An error returned by the probe ends the scan, and its text alone is reported. Problems
        // merely noted in ctx let the scan go on and are joined with "; " afterwards.
        if (!probe) {
            problem = probe.error();
            break;
        }
    }
    if (problem.empty()) {
        for (const auto& p : ctx.problems) {
            if (!problem.empty()) problem += "; ";
            problem += p;
        }
    }
    if (!problem.empty()) {
        t.env.log("M-Bus scan finished with problems", fmt::format("channel={} {}", channel, problem));
        mbus_set(t.env, mbus_scan_path(channel, "state"), "error");
        mbus_set(t.env, mbus_scan_path(channel, "error"), problem);
    } else {
        mbus_print(t, fmt::format("[mbus] channel {}: scan complete, {} meter(s) found\n", channel, ctx.found_count));
        mbus_set(t.env, mbus_scan_path(channel, "state"), "done");
    }
    // Reset last, so that whoever sees the command return to null finds the final state and error
    // already in place.
    mbus_set(t.env, mbus_scan_path(channel, "command"), nullptr);
    // Saved once at the end and also after a scan that failed, because meters found before the
    // failure stay in the configuration.
    if (ctx.settings_changed) save_settings(t.env, channel);
}

// Asks each address from 1 to 250 for its data. Silence means no meter, an unreadable reply is
// taken as several meters answering at once, and a good reply files the meter under its serial
// number.
void run_scan_primary(const MbusJob& job, MbusTransport& t, const MbusTiming& timing) {
    const std::string& channel = job.channel;
    mbus_print(t, fmt::format("[mbus] channel {}: starting primary address scan\n", channel));
    start_scan_record(t.env, channel);
    uint64_t found = 0;
    bool changed = false;
    std::vector<unsigned> clashing;
    std::string failure;
    const auto stops = mbus_scan_stops(channel);
    for (unsigned a = 1; a <= 250; ++a) {
        // The counter only grows, so any difference means a stop after the request. Checking
        // before each address bounds the delay to the one exchange in progress.
        if (stops->load() != job.stops_before) {
            failure = kScanStoppedText;
            break;
        }
        const Bytes request = mbus_short_frame(kReqUd2Fcb, static_cast<uint8_t>(a));
        // A failed send concerns the line and not this one address, so the scan ends here instead
        // of trying the rest.
        if (auto sent = mbus_line_send(t, request); !sent) {
            failure = fmt::format("REQ_UD2({}): send failed: {}", a, sent.error().text);
            break;
        }
        auto reply = mbus_line_receive(t, timing.response_window);
        // The usual case on a sparsely used bus, so it is neither logged nor counted.
        if (!reply && reply.error().timed_out()) continue;
        // At least 8 bytes are needed: the code below reads byte 5 and subtracts 8 from the size,
        // which would wrap around for a shorter reply.
        if (!reply || reply->size() <= 7 || (*reply)[0] != kLongStart) {
            clashing.push_back(a);
            continue;
        }
        // A reply names the address it answers; another one is a meter's late
        // answer to an earlier probe, which would file that meter under this address.
        if ((*reply)[5] != a) continue;
        // Skips the 6 bytes before the CI field and the checksum and stop byte at the end: a
        // 20-byte reply passes on 12 bytes, indexes 6 to 17.
        auto r = mbus_decode_single(std::span<const uint8_t>(*reply).subspan(6, reply->size() - 8));
        if (!r) {
            clashing.push_back(a);
            continue;
        }
        ++found;
        const std::string conf_path = mbus_meter_conf_path(channel, r->serial);
        std::optional<json> existing;
        // Read before anything is written, since it decides whether the meter counts as new, gets
        // a name and needs its command paths watched.
        if (auto got = t.env.get(conf_path)) existing = std::move(*got);
        if (!existing) mbus_watch_meter_commands(channel, r->serial);
        json entry = {{"manufacturer", r->manufacturer},
                      {"medium", r->medium},
                      {"mediumCode", r->medium_code},
                      {"version", r->version},
                      {"primaryAddress", a}};
        // Only a new meter gets a made-up name; for a known one the field is left out of the
        // entry.
        if (!existing) entry["name"] = fmt::format("{} {}", r->medium, r->serial);
        // Compared before the write below, which would make both sides equal. Without a difference
        // the scan ends without saving the data file.
        if (mbus_conf_would_change(existing, entry)) changed = true;
        mbus_set(t.env, conf_path, std::move(entry));
        mbus_set(t.env, mbus_scan_path(channel, "found/" + r->serial), json{{"manufacturer", r->manufacturer},
                                                                     {"medium", r->medium},
                                                                     {"mediumCode", r->medium_code},
                                                                     {"primaryAddress", a},
                                                                     {"new", !existing.has_value()}});
        mbus_set(t.env, mbus_scan_path(channel, "foundCount"), found);
    }
    if (failure.empty()) {
        mbus_print(t, fmt::format("[mbus] channel {}: primary scan complete, {} meter(s) found\n", channel, found));
        mbus_set(t.env, mbus_scan_path(channel, "state"), "done");
        // Shared addresses do not make the scan fail: its state stays "done" and the text goes
        // beside it. Clashes at 5 and 9 give "Two meters share address 5; Two meters share address
        // 9".
        if (!clashing.empty()) {
            std::string text;
            for (unsigned a : clashing) {
                if (!text.empty()) text += "; ";
                text += fmt::format("Two meters share address {}", a);
            }
            t.env.log("M-Bus meters share a primary address", fmt::format("channel={} {}", channel, text));
            mbus_set(t.env, mbus_scan_path(channel, "error"), text);
        }
    } else {
        t.env.log("M-Bus address scan finished with problems", fmt::format("channel={} {}", channel, failure));
        mbus_set(t.env, mbus_scan_path(channel, "state"), "error");
        mbus_set(t.env, mbus_scan_path(channel, "error"), failure);
    }
    mbus_set(t.env, mbus_scan_path(channel, "command"), nullptr);
    // As in the secondary scan, meters filed before a stop or failed send are saved too.
    if (changed) save_settings(t.env, channel);
}

// The whole character that starts at byte i, so that an error names it rather
// than one byte of its UTF-8 form (which a writer would show as U+FFFD).
std::string_view character_at(std::string_view text, std::size_t i) {
    // i must lie inside the text, as the first byte is read at once. An ASCII byte stands alone;
    // for "é", stored as C3 A9, both bytes are returned. If the sequence is invalid the length
    // goes back to 1, whatever the decoder left in it.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    std::size_t len = 1;
    if (p[0] >= 0x80 && !utf8::step(p, text.size() - i, len)) len = 1;
    return text.substr(i, len);
}

// Gives the configured primary address, or nothing when the meter must be selected by serial. A
// missing, negative or non-integer value is passed over quietly; one such as 0 or 300 is also
// mentioned on the console.
std::optional<uint8_t> primary_address_of(MbusTransport& t, const std::string& channel, const std::string& meter) {
    auto conf = t.env.get(mbus_meter_conf_path(channel, meter));
    if (!conf || !conf->is_object()) return std::nullopt;
    auto it = conf->find("primaryAddress");
    if (it == conf->end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
    const uint64_t a = it->get<uint64_t>();
    if (a >= 1 && a <= 250) return static_cast<uint8_t>(a);
    mbus_print(t, fmt::format("[mbus] channel {}: meter {} has primary address {} outside 1-250; addressing by serial "
                              "instead\n",
                              channel, meter, a));
    return std::nullopt;
}

// Returns the error text, or nothing on success with the meter's reply in response. Input is
// checked before the "sending" record is written, so a refused command touches neither bus nor
// that state. The caller writes the final record for every return.
std::optional<std::string> run_command(const MbusJob& job, MbusTransport& t, const MbusTiming& timing,
                                       std::optional<std::string>& response) {
    std::string text;
    // White space is dropped wherever it stands, so "10 7B" and "107B" are the same command. The
    // cast matters because isspace is undefined for negative values, which bytes of UTF-8 text can
    // be.
    for (char c : job.command)
        if (!std::isspace(static_cast<unsigned char>(c))) text += c;
    if (text.empty()) return "Enter the command as hex bytes.";
    // Done before the count of digits, so a stray letter is named instead of being reported as an
    // odd length.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (hex_digit_value(text[i]) < 0) return fmt::format("'{}' is not valid hex.", character_at(text, i));
    if (text.size() % 2) return "Hex command must have an even number of digits.";
    if (text.size() / 2 > kMaxCommandBytes)
        return fmt::format("Command is too long \u2014 {} bytes maximum", kMaxCommandBytes);
    // Relies on the checks above: only hex digits, in pairs, and within the size limit.
    const Bytes bytes = mbus_parse_hex_pairs(text);
    mbus_print(t, fmt::format("[mbus] raw command to {}: {}\n", job.meter, mbus_hex_string(bytes)));
    // From here until the final record, mbus_command_in_progress is true for this meter, which is
    // what other requests are measured against.
    mbus_set_command_result(t.env, job.channel, job.meter, "sending", std::nullopt, std::nullopt);

    const Duration window = timing.response_window;
    uint8_t address;
    // With a primary address the meter is reset and addressed directly. Otherwise the reset goes
    // to the network address, which clears an earlier selection, and the meter picked by its
    // serial then listens at that address.
    if (auto primary = primary_address_of(t, job.channel, job.meter)) {
        mbus_snd_nke(t, *primary, window);
        address = *primary;
    } else {
        mbus_snd_nke(t, kNetworkAddress, window);
        if (auto selected = mbus_select_by_serial(t, job.meter, window); !selected) return selected.error();
        address = kNetworkAddress;
    }
    const Bytes frame = mbus_long_frame(kSndUdFcb, address, bytes);
    std::string error;
    // Up to two tries with the identical frame. Only a missing or unusable reply leads to the
    // second; a failed send returns at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!mbus_line_send(t, frame)) return "Could not send to the meter.";
        auto reply = mbus_line_receive(t, window);
        // A bare acknowledgement is a full success, shown to the user as "E5".
        if (reply && reply->size() == 1 && (*reply)[0] == kSingleAck) {
            response = "E5";
            return std::nullopt;
        }
        // The whole frame is returned as hex, header and checksum included, and is not decoded
        // here.
        if (reply && reply->size() >= 8 && (*reply)[0] == kLongStart) {
            response = mbus_hex_string(*reply);
            return std::nullopt;
        }
        // The last try decides the text: an odd reply followed by silence reports that the meter
        // did not answer.
        error = (!reply && reply.error().timed_out()) ? "The meter did not answer"
                                                      : "The meter sent an unexpected reply.";
    }
    return error;
}

// Selects the meter by serial, writes the address, waits for the acknowledgement and then reads
// the meter at the new address. The configuration changes only after that read succeeds, so a
// failed job leaves the stored address as it was. Like run_command it returns an error text or
// nothing.
std::optional<std::string> run_set_address(const MbusJob& job, MbusTransport& t, const MbusTiming& timing) {
    const json& v = job.address;
    uint64_t n = 0;
    // A signed number that is not negative counts as well, since a JSON value built in code may
    // hold 5 as a signed integer.
    bool integer = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    if (integer) n = v.get<uint64_t>();
    else if (v.is_number_float()) {
        // Whole floating-point numbers are accepted: 5.0 becomes 5, while 5.5 and -1.0 are
        // refused.
        const double d = v.get<double>();
        integer = d >= 0 && std::floor(d) == d;
        // Large values become 251 before the cast, which is undefined for a double outside the
        // target's range. 1e30 thus fails the range check below with the proper message.
        if (integer) n = d > 250 ? 251 : static_cast<uint64_t>(d);
    }
    if (!integer) return "Primary address must be a number between 1 and 250.";
    if (n < 1 || n > 250) return "Primary address must be between 1 and 250.";
    const auto address = static_cast<uint8_t>(n);
    mbus_print(t, fmt::format("[mbus] channel {}: setting meter {} primary address to {}\n", job.channel, job.meter, n));
    mbus_set_command_result(t.env, job.channel, job.meter, "sending", std::nullopt, std::nullopt);

    const Duration window = timing.response_window;
    // Addressed by serial even if a primary address is stored, because this job may be the one
    // that corrects it.
    mbus_snd_nke(t, kNetworkAddress, window);
    if (!mbus_select_by_serial(t, job.meter, window)) return "Could not select the meter by its serial number.";
    // The new address is the last byte: address 5 sends 51 01 7A 05.
    const uint8_t data[] = {0x51, 0x01, 0x7A, address};
    if (!mbus_line_send(t, mbus_long_frame(kSndUd, kNetworkAddress, data)))
        return "Could not send the new address to the meter.";
    auto ack = mbus_line_receive(t, window);
    if (!ack && ack.error().timed_out()) return "The meter did not answer when setting the address.";
    if (!ack || ack->size() != 1 || (*ack)[0] != kSingleAck) return "The meter did not confirm the new address.";
    // Sent to the new address and not the network address, so a reply shows that something answers
    // there now.
    if (!mbus_line_send(t, mbus_short_frame(kReqUd2Fcb, address))) return "Could not verify the new address.";
    auto check = mbus_line_receive(t, window);
    if (!check && check.error().timed_out()) return "The meter did not answer at the new address.";
    if (!check || check->size() < 8 || (*check)[0] != kLongStart) return "Could not verify the new address.";

    // Later commands find this value through primary_address_of and then skip the selection by
    // serial.
    mbus_set(t.env, mbus_meter_conf_path(job.channel, job.meter), json{{"primaryAddress", n}});
    save_settings(t.env, job.channel);
    return std::nullopt;
}

}  // namespace

// Writes all three fields together, with null for an absent one, so no response or error of an
// earlier command is left beside the new state.
void mbus_set_command_result(const DeviceEnv& env, const std::string& channel, const std::string& meter,
                             const std::string& state, const std::optional<std::string>& response,
                             const std::optional<std::string>& error) {
    mbus_set(env, mbus_meter_status_leaf_path(channel, meter, "commandResult"),
             json{{"state", state},
                  {"response", response ? json(*response) : json(nullptr)},
                  {"error", error ? json(*error) : json(nullptr)}});
}

// Only the state "sending" counts; a meter without a command result yet is free.
bool mbus_command_in_progress(const DeviceEnv& env, const std::string& channel, const std::string& meter) {
    auto state = env.get(mbus_meter_status_leaf_path(channel, meter, "commandResult/state"));
    return state && state->is_string() && state->get_ref<const std::string&>() == "sending";
}

// Writes the error field alone. Replacing the whole record would remove the "sending" state and
// make the meter look free while its command still runs.
void mbus_report_command_busy(const DeviceEnv& env, const std::string& channel, const std::string& meter) {
    mbus_set(env, mbus_meter_status_leaf_path(channel, meter, "commandResult/error"),
             "A command is already in progress for this meter.");
}

// Runs one job to its end in the calling thread; errors go to the store and are not returned.
void mbus_run_job(const MbusJob& job, MbusTransport& t, const MbusTiming& timing) {
    switch (job.kind) {
        case MbusJob::Kind::Scan: run_scan(job, t, timing); return;
        case MbusJob::Kind::ScanPrimary: run_scan_primary(job, t, timing); return;
        case MbusJob::Kind::Command: {
            if (mbus_command_in_progress(t.env, job.channel, job.meter)) {
                mbus_report_command_busy(t.env, job.channel, job.meter);
            } else {
                std::optional<std::string> response;
                if (auto error = run_command(job, t, timing, response))
                    mbus_set_command_result(t.env, job.channel, job.meter, "error", std::nullopt, *error);
                else
                    mbus_set_command_result(t.env, job.channel, job.meter, "done", response, std::nullopt);
            }
            // The request is cleared on the busy path too, so a refused command does not stay in
            // the store as if it were waiting.
            mbus_set(t.env, mbus_meter_status_leaf_path(job.channel, job.meter, "command"), nullptr);
            // Has to follow the final result: that write replaces the record and would wipe out an
            // answer written before it.
            settle_owed_answer(t.env, job.channel, job.meter);
            return;
        }
        case MbusJob::Kind::SetAddress: {
            if (mbus_command_in_progress(t.env, job.channel, job.meter)) {
                mbus_report_command_busy(t.env, job.channel, job.meter);
            } else if (auto error = run_set_address(job, t, timing)) {
                mbus_set_command_result(t.env, job.channel, job.meter, "error", std::nullopt, *error);
            } else {
                mbus_set_command_result(t.env, job.channel, job.meter, "done", std::nullopt, std::nullopt);
            }
            // Same order as for a command: result, reset of the request, owed answer. Only the
            // request path differs.
            mbus_set(t.env, mbus_meter_status_leaf_path(job.channel, job.meter, "setAddress"), nullptr);
            settle_owed_answer(t.env, job.channel, job.meter);
            return;
        }
    }
}

// Answers a job that could not be queued, in the caller's thread and without touching the bus. The
// request path is reset in every case, just as after a job that ran.
void mbus_answer_unrun_job(const DeviceEnv& env, const MbusJob& job, const std::string& error) {
    switch (job.kind) {
        case MbusJob::Kind::Scan:
        case MbusJob::Kind::ScanPrimary:
            mbus_set(env, mbus_scan_path(job.channel, "state"), "error");
            mbus_set(env, mbus_scan_path(job.channel, "error"), error);
            mbus_set(env, mbus_scan_path(job.channel, "command"), nullptr);
            return;
        case MbusJob::Kind::Command:
        case MbusJob::Kind::SetAddress:
            // A command that runs keeps its "sending" record: the text tells at
            // once, and the whole answer follows the running command's result.
            if (mbus_command_in_progress(env, job.channel, job.meter)) {
                mbus_set(env, mbus_meter_status_leaf_path(job.channel, job.meter, "commandResult/error"), error);
                // Noted before the second look at the state. Either the running command ends later
                // and settles the note, or the second look sees that it has ended and settles it
                // here.
                owe_answer(job.channel, job.meter, error);
                // The command may have ended between the look and the note:
                // then no end is left to write it.
                if (!mbus_command_in_progress(env, job.channel, job.meter))
                    settle_owed_answer(env, job.channel, job.meter);
            } else {
                mbus_set_command_result(env, job.channel, job.meter, "error", std::nullopt, error);
            }
            // The callbacks ignore null, so this reset does not create another job.
            mbus_set(env,
                     mbus_meter_status_leaf_path(job.channel, job.meter,
                                                 job.kind == MbusJob::Kind::Command ? "command" : "setAddress"),
                     nullptr);
            return;
    }
}

}  // namespace tavik::mbus
