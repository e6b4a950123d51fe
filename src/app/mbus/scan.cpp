/*
 * Finds the meters on one line by selecting them with id masks and splitting a mask when more than
 * one seems to answer. mbus_scan_probe tries one mask; on a collision or an unreadable reply it
 * calls mbus_scan_narrow, which probes the ten masks with one more digit fixed, so the two recurse
 * into each other. A reading goes through record_found into the model. The shared MbusScanContext
 * carries the probe count and the findings through the recursion, and an error from a probe
 * unwinds all of it.
 */
#include "mbus/scan.hpp"

#include <fmt/format.h>

#include "mbus/decode.hpp"
#include "mbus/channels.hpp"
#include "mbus/poll.hpp"

namespace tavik::mbus {

namespace {

using nlohmann::json;

void record_found(const MbusReading& r, MbusScanContext& ctx, MbusTransport& t) {
    mbus_print(t, fmt::format("[mbus] scan: found meter {} ({}, {})\n", r.serial, r.manufacturer, r.medium));
    ++ctx.found_count;
    const std::string conf_path = mbus_meter_conf_path(ctx.channel, r.serial);
    std::optional<json> existing;
    if (auto got = t.env.get(conf_path)) existing = std::move(*got);
    // Commands are watched only for a meter without a stored entry, so the lookup has to come
    // before the set below.
    if (!existing) mbus_watch_meter_commands(ctx.channel, r.serial);
    json entry = {{"manufacturer", r.manufacturer},
                  {"medium", r.medium},
                  {"mediumCode", r.medium_code},
                  {"version", r.version}};
    if (!existing) entry["name"] = fmt::format("{} {}", r.medium, r.serial);
    if (mbus_conf_would_change(existing, entry)) ctx.settings_changed = true;
    t.env.set(conf_path, std::move(entry), false);
    t.env.set(mbus_scan_path(ctx.channel, "found/" + r.serial),
        json{{"manufacturer", r.manufacturer},
             {"medium", r.medium},
             {"mediumCode", r.medium_code},
             {"new", !existing.has_value()}},
              false);
    t.env.set(mbus_scan_path(ctx.channel, "foundCount"), ctx.found_count, false);
}

}  // namespace

Status mbus_scan_probe(MbusTransport& t, const MbusTiming& timing, const std::string& id_mask, uint32_t depth,
                       MbusScanContext& ctx) {
    if (ctx.stop_requested()) return err(kScanStoppedText);
    // With a limit of 20,000, probe 20,001 fails here before anything is sent.
    if (++ctx.probes > ctx.max_probes)
        return err(fmt::format("scan ended after {} search patterns without finishing \u2014 more than {} meters "
                               "would need; something on the line answers every pattern",
                               ctx.max_probes, kMaxScanMeters));
    const Duration r_window = timing.response_window;
    const Duration w_window = std::max(timing.response_window, timing.default_window);
    auto select = mbus_select_frame(id_mask, 0xFFFF);
    if (!select) return err(select.error());

    enum class Answer { Nobody, One, Collision } answer = Answer::Nobody;
    // Silence is tried once more, so that one lost select or ack does not hide a whole branch of
    // serials.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto sent = mbus_line_send(t, *select); !sent)
            return err(fmt::format("select {}: send failed: {}", id_mask, sent.error().text));
        auto reply = mbus_line_receive(t, w_window);
        if (!reply && reply.error().timed_out()) {
            if (attempt == 0) continue;
            answer = Answer::Nobody;
        } else if (reply && reply->size() == 1 && (*reply)[0] == kSingleAck) {
            answer = Answer::One;
        } else {
            // Garbled bytes, longer replies and a lost port all land here; with a lost port the
            // reset below fails at its send, which ends the search.
            answer = Answer::Collision;
        }
        break;
    }
    if (answer == Answer::Nobody) return {};
    if (answer == Answer::Collision) {
        mbus_print(t, fmt::format("[mbus] scan: several meters answered together (search pattern {}), narrowing down "
                                  "\u2014 step {} of {}\n",
                                  id_mask, depth, kScanDepth));
        if (auto reset = mbus_scan_reset(t, r_window); !reset) return reset;
        return mbus_scan_narrow(t, timing, id_mask, depth, ctx);
    }

    // One meter is selected: read it once.
    bool read = false;
    const Bytes request = mbus_short_frame(kReqUd2Fcb, kNetworkAddress);
    if (auto sent = mbus_line_send(t, request); !sent)
        return err(fmt::format("REQ_UD2: send failed: {}", sent.error().text));
    auto reply = mbus_line_receive(t, r_window);
    if (reply && reply->size() >= 8 && (*reply)[0] == kLongStart) {
        // Drops the 6 bytes before the user data and the 2 after it: a 27-byte frame leaves 19.
        // The size check above keeps size() - 8 from wrapping.
        auto reading = mbus_decode_single(std::span<const uint8_t>(*reply).subspan(6, reply->size() - 8));
        if (reading) {
            record_found(*reading, ctx, t);
            read = true;
        }
    }
    // Needed after a good reading too, or this meter could still be selected when the next mask
    // goes out.
    if (auto reset = mbus_scan_reset(t, r_window); !reset) return reset;
    if (read) return {};
    // A single ack followed by an unreadable reply counts as a hidden collision while digits
    // remain; with all eight fixed it is put down to the meter itself.
    if (depth < kScanDepth) {
        mbus_print(t, fmt::format("[mbus] scan: a meter answered the search but its data was unreadable \u2014 probably "
                                  "several meters answered together (search pattern {}), narrowing down \u2014 step {} "
                                  "of {}\n",
                                  id_mask, depth, kScanDepth));
        return mbus_scan_narrow(t, timing, id_mask, depth, ctx);
    }
    mbus_print(t, fmt::format("[mbus] scan: the meter with serial {} answers, but its replies always arrive corrupted "
                              "\u2014 check that meter's wiring and serial settings\n",
                              id_mask));
    ctx.problems.push_back(
        fmt::format("meter {} answers but its replies arrive corrupted \u2014 check its wiring/settings", id_mask));
    return {};
}

Status mbus_scan_narrow(MbusTransport& t, const MbusTiming& timing, const std::string& id_mask, uint32_t depth,
                        MbusScanContext& ctx) {
    // Reached with depth 8 when a full serial still collides; the check also keeps 7 - depth from
    // wrapping below zero.
    if (depth > 7) {
        mbus_print(t, fmt::format("[mbus] scan: more than one device answers to the exact serial {} \u2014 the search "
                                  "cannot tell them apart, skipping\n",
                                  id_mask));
        ctx.problems.push_back(fmt::format("more than one device answers to serial {}", id_mask));
        return {};
    }
    for (char k = '0'; k <= '9'; ++k) {
        std::string mask = id_mask;
        // Depth 0 sets the last digit, FFFFFFFF becoming FFFFFFF3 for k = '3'; depth 1 then sets
        // the one before it, as in FFFFFF43.
        mask[7 - depth] = k;
        if (auto probe = mbus_scan_probe(t, timing, mask, depth + 1, ctx); !probe) return probe;
    }
    return {};
}

}  // namespace tavik::mbus
