/*
 * Turns the radio module's byte stream into meter readings and channel status in the device model.
 * wmbus_read_available appends received bytes to the handle's buffer, and take_frames hands each
 * whole frame to wmbus_handle_telegram, which looks the sender up in the configuration. Senders
 * without an entry go to the heard list; enabled ones are decrypted, decoded and published. The
 * rest runs by time: wmbus_next_deadline tells when wmbus_on_deadline must drop a stray byte or
 * run wmbus_mark_offline, which also publishes the counters. wmbus_listen_start comes first, as it
 * sets the first housekeeping time.
 */
#include "wmbus/runtime.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "device_env/device_env_production.hpp"
#include "foundation/hex.hpp"
#include "mbus/decode.hpp"
#include "mbus/medium.hpp"
#include "statra/store.hpp"
#include "wmbus/crypto.hpp"
#include "wmbus/vendor/apator162.hpp"

namespace tavik::wmbus {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHeardStale = 600s;
constexpr double kHeardStrongerDb = 6.0;
constexpr auto kHeardPublishEvery = 30s;
constexpr auto kStrayAfter = 500ms;
constexpr auto kHousekeepingEvery = 60s;
constexpr std::size_t kReadChunk = 256;

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The reported list lives in the meter's state, so a problem is logged once per meter until that
// state is dropped, which happens when the meter leaves the configuration.
void log_problem_once(WmbusChannelState& st, MeterState& m, const std::string& id, const ReadProblem& p) {
    for (const auto& r : m.reported)
        if (r.same_as(p)) return;
    m.reported.push_back(p);
    st.env.log(fmt::format("Wireless meter {} cannot be read: {}", id, wmbus_problem_text(p)),
               fmt::format("channel={}", st.channel));
}

// Keeps at most kMaxHeard senders. When the list is full, a newcomer replaces the one silent
// longest if that was at least 600 s ago, otherwise the weakest one if the newcomer is clearly
// stronger.
void handle_heard(WmbusChannelState& st, const ParsedTelegram& t, const std::string& id, double rssi) {
    const Instant now = st.env.now();
    auto it = st.heard.find(id);
    bool existed = it != st.heard.end();
    if (!existed) {
        if (st.heard.size() >= kMaxHeard) {
            auto oldest = std::min_element(st.heard.begin(), st.heard.end(), [](const auto& a, const auto& b) {
                return a.second.last_seen < b.second.last_seen;
            });
            if (now - oldest->second.last_seen >= kHeardStale) {
                // The key is copied because wmbus_forget_heard erases the entry first and then
                // builds the path from the name; a reference to the map's own key would dangle by
                // then.
                wmbus_forget_heard(st, std::string(oldest->first));
            } else {
                auto weakest = std::min_element(st.heard.begin(), st.heard.end(), [](const auto& a, const auto& b) {
                    return a.second.rssi < b.second.rssi;
                });
                // With the weakest at -90 dBm, a newcomer at -84 gets in and one at -85 is
                // ignored. The margin keeps senders of similar strength from pushing each other
                // out in turn.
                if (rssi < weakest->second.rssi + kHeardStrongerDb) return;
                wmbus_forget_heard(st, std::string(weakest->first));
            }
        }
        it = st.heard.emplace(id, HeardMeter{0, rssi, now, now}).first;
    }
    HeardMeter& h = it->second;
    h.telegrams += 1;
    h.rssi = rssi;
    h.last_seen = now;
    // A new sender is published at once, a known one at most every 30 s, though it is counted each
    // time. With a telegram every 10 s, the second publication shows a count of 4.
    if (existed && now - h.last_published < kHeardPublishEvery) return;
    h.last_published = now;
    // The first reason that applies is shown: a problem found in parsing, then the compact form,
    // then encryption. A telegram both compact and encrypted is therefore shown as a short
    // message.
    std::optional<ReadProblem> shown = t.problem;
    if (!shown && t.compact) shown = ReadProblem{ReadProblem::ShortMessage, 0};
    if (!shown && t.encrypted) shown = ReadProblem::key(ReadProblem::KeyNeeded);
    st.env.set(wmbus_heard_path(st.channel, id),
               json{{"serial", t.identity.identification},
                    {"manufacturer", t.identity.manufacturer},
                    {"medium", mbus::mbus_medium_name(t.identity.device_type)},
                    {"mediumCode", t.identity.device_type},
                    {"version", t.identity.version},
                    {"rssi", rssi},
                    {"lastSeen", st.env.now_text()},
                    {"telegrams", h.telegrams},
                    {"encrypted", t.encrypted},
                    {"lock", opt_text(wmbus_lock_text(shown))},
                    {"error", opt_text(wmbus_cannot_read_text(shown))}}, false);
}

void handle_known(WmbusChannelState& st, const ParsedTelegram& t, std::span<const uint8_t> telegram,
                  const std::string& id, const MeterEntry& entry, double rssi) {
    // A meter may have been listed as heard before it was configured; it must not appear in both
    // places.
    wmbus_forget_heard(st, id);
    // Fills in what the telegram tells about the meter. Once the entry holds a numeric mediumCode,
    // this is skipped.
    if (!entry.medium_code_present)
        st.env.set(wmbus_meter_conf_path(st.channel, id),
                   json{{"manufacturer", t.identity.manufacturer},
                        {"medium", mbus::mbus_medium_name(t.identity.device_type)},
                        {"mediumCode", t.identity.device_type},
                        {"version", t.identity.version}}, false);
    // The state is moved out of the map and stored back at the very end. A return in between would
    // leave a moved-from state behind and lose the layouts learned so far.
    MeterState m;
    if (auto it = st.meters.find(id); it != st.meters.end()) m = std::move(it->second);
    m.last_seen = st.env.now();
    m.telegrams += 1;
    if (!m.online) {
        m.online = true;
        st.env.print(fmt::format("[wmbus] channel {}: meter {} is online\n", st.channel, id));
    }
    json status{{"online", true}, {"lastSeen", st.env.now_text()}, {"rssi", rssi}, {"telegrams", m.telegrams}};

    // A keyed meter's readings must come from telegrams that decrypt and
    // verify under its key: a plain telegram under its id proves nothing.
    const auto key_check = wmbus_parse_key(entry.key);
    // Only a missing key makes a meter unkeyed. A key that fails to parse for another reason still
    // counts as keyed, so a typing error does not open the meter to plain telegrams.
    const bool keyed = key_check.ok() || key_check.error().arg != ReadProblem::KeyNeeded;
    std::optional<Bytes> payload;
    std::optional<ReadProblem> problem;
    if (keyed && !t.problem && t.encryption.kind == Encryption::Kind::None) {
        problem = key_check.ok() ? ReadProblem::key(ReadProblem::WrongKey) : key_check.error();
    } else {
        std::optional<std::string_view> key;
        if (entry.key) key = *entry.key;
        auto plain = wmbus_decrypt(t, telegram, key);
        if (plain) {
            payload = std::move(*plain);
            // Cleared as soon as decryption works, even if the compact payload then cannot be
            // rebuilt, so that the short message problem can be shown below instead of the old
            // lock.
            if (t.encrypted) m.locked = false;
        } else {
            problem = plain.error();
        }
    }
    // A compact payload carries values without their record layout, so it needs a layout learned
    // from an earlier full telegram of the same meter. Until a fitting one is known, it is
    // reported as a short message.
    if (payload && !payload->empty() && is_compact_ci((*payload)[0])) {
        auto full = wmbus_rebuild_compact(m.layouts, *payload);
        if (full) {
            payload = std::move(*full);
        } else {
            payload.reset();
            problem = ReadProblem{ReadProblem::ShortMessage, 0};
        }
    } else if (payload) {
        // Only payloads that did not arrive compact teach a layout; a rebuilt one adds nothing
        // new.
        wmbus_learn_layout(m.layouts, *payload);
    }

    if (!payload) {
        const ReadProblem p = problem.value_or(ReadProblem{ReadProblem::ShortMessage, 0});
        // A key problem is published even for a meter that has decoded before, with empty values,
        // so readings are not shown beside a lock.
        if (p.is_key()) {
            m.locked = true;
            status["values"] = json::object();
            status["raw"] = json::object();
            status["encrypted"] = t.encrypted;
            status["lock"] = opt_text(wmbus_lock_text(p));
            status["error"] = nullptr;
        } else if (!(m.decoded || m.locked)) {
            // Skipped for a meter that has decoded before or is locked. Its status then carries
            // only online, lastSeen, rssi and telegrams, so a single unreadable telegram raises
            // neither an error nor a log entry.
            log_problem_once(st, m, id, p);
            status["values"] = json::object();
            status["raw"] = json::object();
            status["encrypted"] = t.encrypted;
            status["lock"] = nullptr;
            status["error"] = opt_text(wmbus_cannot_read_text(p));
        }
    } else {
        // A readable payload ends the lock, also when the decoding below fails; that failure is
        // published as an error with empty values.
        m.locked = false;
        json values = json::object();
        json raw = json::object();
        json error = nullptr;
        if (is_apator162(t.identity)) {
            auto r = apator_decode(*payload);
            if (r) {
                values = std::move(r->values);
                raw = std::move(r->raw);
                m.decoded = true;
            } else {
                error = r.error();
            }
        } else {
            auto page = mbus::mbus_decode_records(
                *payload, mbus::MbusLinkIdentity{t.identity.identification, t.identity.manufacturer, t.identity.version,
                                                 t.identity.device_type});
            if (page) {
                // Each telegram is treated as a complete reading of one page; nothing is merged
                // across telegrams.
                auto reading = mbus::mbus_merge_pages({*page});
                values = std::move(reading.values);
                raw = std::move(reading.raw);
                m.decoded = true;
            } else {
                error = fmt::format("These readings could not be decoded ({})", page.error());
            }
        }
        status["values"] = std::move(values);
        status["raw"] = std::move(raw);
        status["encrypted"] = t.encrypted;
        status["lock"] = nullptr;
        status["error"] = std::move(error);
    }
    st.env.set(wmbus_meter_status_path(st.channel, id), std::move(status), false);
    st.meters[id] = std::move(m);
}

}  // namespace

DeviceEnv wmbus_device_env() { return production_device_env(statra::ChangeOrigin::metering(), LogSource::Mbus); }

// A field of the wrong type counts as absent: {"enabled": "no"} leaves the meter enabled. Anything
// but an object gives the defaults, an enabled meter without a key.
MeterEntry wmbus_meter_entry(const json& entry) {
    MeterEntry e;
    if (!entry.is_object()) return e;
    if (auto it = entry.find("enabled"); it != entry.end() && it->is_boolean()) e.enabled = it->get<bool>();
    if (auto it = entry.find("key"); it != entry.end() && it->is_string()) e.key = it->get<std::string>();
    if (auto it = entry.find("mediumCode"); it != entry.end() && it->is_number()) e.medium_code_present = true;
    return e;
}

std::string wmbus_meter_conf_path(const std::string& channel, const std::string& meter) {
    return fmt::format("/wmbus/conf/{}/meters/{}", channel, meter);
}
std::string wmbus_meter_status_path(const std::string& channel, const std::string& meter) {
    return fmt::format("/wmbus/status/{}/meters/{}", channel, meter);
}
std::string wmbus_radio_status_path(const std::string& channel) {
    return fmt::format("/wmbus/status/{}/radio", channel);
}
std::string wmbus_heard_path(const std::string& channel, const std::string& meter) {
    return fmt::format("/wmbus/status/{}/heard/{}", channel, meter);
}

void wmbus_forget_heard(WmbusChannelState& st, const std::string& meter) {
    // The model is written only if the meter was listed, so handle_known can call this for each
    // telegram without a needless write.
    if (st.heard.erase(meter) > 0) st.env.set(wmbus_heard_path(st.channel, meter), nullptr, false);
}

void wmbus_handle_telegram(WmbusChannelState& st, const ReceivedTelegram& received) {
    // Set for damaged telegrams too. The counters are not published here but by the next
    // wmbus_mark_offline, which limits the writes on a busy channel.
    st.counters_changed = true;
    if (!received.crc_ok) {
        st.damaged += 1;
        return;
    }
    auto parsed = wmbus_parse_telegram(received.telegram);
    if (!parsed) {
        st.damaged += 1;
        return;
    }
    st.telegrams += 1;
    st.last_telegram = st.env.now_text();
    const std::string id = parsed->identity.meter_id();
    const double rssi = rssi_dbm(received.rssi);
    auto entry_value = st.env.get(wmbus_meter_conf_path(st.channel, id));
    // A null entry counts as not configured, the same as none at all.
    if (!entry_value || entry_value->is_null()) {
        handle_heard(st, *parsed, id, rssi);
        return;
    }
    const MeterEntry entry = wmbus_meter_entry(*entry_value);
    // A disabled meter's telegram is counted for the channel, but the meter is neither decoded nor
    // listed as heard.
    if (!entry.enabled) return;
    handle_known(st, *parsed, received.telegram, id, entry, rssi);
}

// Brings the states in line with the configuration: drops removed meters first, then adds new ones
// as offline and marks silent ones. A disabled meter keeps its state and is not checked for
// silence.
void wmbus_mark_offline(WmbusChannelState& st) {
    auto conf = st.env.get(fmt::format("/wmbus/conf/{}/meters", st.channel));
    const bool have = conf && conf->is_object();
    for (auto it = st.meters.begin(); it != st.meters.end();) {
        // Without a readable configuration object, all meters count as removed and their states
        // and statuses go.
        if (!have || !conf->contains(it->first)) {
            st.env.set(wmbus_meter_status_path(st.channel, it->first), nullptr, false);
            it = st.meters.erase(it);
        } else {
            ++it;
        }
    }
    if (have) {
        const Instant now = st.env.now();
        for (const auto& [id, value] : conf->items()) {
            if (!wmbus_meter_entry(value).enabled) continue;
            auto it = st.meters.find(id);
            if (it == st.meters.end()) {
                // The empty state remembers that the offline status was published, so the next
                // round does not publish it again.
                st.meters.emplace(id, MeterState{});
                st.env.set(wmbus_meter_status_path(st.channel, id), json{{"online", false}}, false);
                continue;
            }
            MeterState& m = it->second;
            // Silence is noticed only when the housekeeping runs: with the default of 21600 s, a
            // meter goes offline after 6 hours and up to about a minute more.
            if (m.online && m.last_seen && now - *m.last_seen >= st.offline_after) {
                m.online = false;
                st.env.print(
                    fmt::format("[wmbus] channel {}: meter {} is offline, nothing heard from it\n", st.channel, id));
                st.env.set(wmbus_meter_status_path(st.channel, id), json{{"online", false}}, false);
            }
        }
    }
    if (st.counters_changed) {
        st.counters_changed = false;
        st.env.set(wmbus_radio_status_path(st.channel), json{{"telegrams", st.telegrams},
                                                             {"damaged", st.damaged},
                                                             {"lastTelegram", opt_text(st.last_telegram)}}, false);
    }
}

namespace {

void take_frames(WmbusChannelState& st, RadioHandle& h) {
    // Runs until no whole frame is left; what remains in the buffer waits for more bytes or for
    // wmbus_on_deadline to drop it.
    while (auto frame = wmbus_take_frame(h.buffer)) {
        if (st.wire_log) st.env.print(wmbus_frame_log_line(*frame));
        wmbus_handle_telegram(st, *frame);
    }
}

}  // namespace

void wmbus_listen_start(WmbusChannelState& st, RadioHandle& h) {
    // The set-up may have left the start of the module's output behind.
    take_frames(st, h);
    // Due at once, so configured meters get their offline status right after the start and not a
    // minute later.
    st.housekeeping_at = h.line->now();
}

// Takes at most 256 bytes per call; anything beyond that waits in the port for the next one. A
// timeout without data is not a failure and changes nothing.
std::optional<RadioError> wmbus_read_available(WmbusChannelState& st, RadioHandle& h, Millis timeout) {
    std::array<uint8_t, kReadChunk> chunk{};
    auto got = rc1180_read_some(h, chunk.data(), chunk.size(), timeout);
    if (!got) return got.error();
    if (*got > 0) {
        h.buffer.insert(h.buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        // Set before the frames are handled, so the time spent on handling counts towards the
        // stray wait; wmbus_on_deadline allows for that.
        h.last_rx = h.line->now();
        take_frames(st, h);
    }
    return std::nullopt;
}

Instant wmbus_next_deadline(const WmbusChannelState& st, const RadioHandle& h) {
    Instant due = st.housekeeping_at;
    // Buffered bytes can only bring the deadline forward. Without them, only the housekeeping
    // counts.
    if (!h.buffer.empty()) due = std::min(due, h.last_rx + kStrayAfter);
    return due;
}

namespace {
bool stray_wait_over(const RadioHandle& h, Instant now) {
    return !h.buffer.empty() && now - h.last_rx >= kStrayAfter;
}
}  // namespace

std::optional<RadioError> wmbus_on_deadline(WmbusChannelState& st, RadioHandle& h) {
    // Handling telegrams may itself outlast the wait (a slow or busy CPU), while
    // the rest of a frame already waits in the port: a byte is stray only when a
    // read finds nothing behind it.
    if (stray_wait_over(h, h.line->now()))
        if (auto lost = wmbus_read_available(st, h, Millis{0})) return lost;
    // The clock and the wait are checked again, because the read above may have brought bytes and
    // restarted the wait.
    const Instant now = h.line->now();
    if (stray_wait_over(h, now)) {
        const uint8_t stray = h.buffer.front();
        // One byte goes at a time, since a telegram may begin at the next one. Three leftover
        // bytes with nothing behind them are gone after about 1.5 s.
        h.buffer.erase(h.buffer.begin());
        if (st.wire_log) st.env.print(fmt::format("[wmbus] rx dropping stray byte {}\n", hex_byte(stray)));
        // The bytes behind it may start a telegram; their own wait starts now.
        h.last_rx = now;
        take_frames(st, h);
    }
    if (now >= st.housekeeping_at) {
        // Counted from now and not from the missed time, so a late run is not followed by several
        // in a row to catch up.
        st.housekeeping_at = now + kHousekeepingEvery;
        wmbus_mark_offline(st);
    }
    return std::nullopt;
}

RadioError wmbus_receive_loop(WmbusChannelState& st, RadioHandle& h) {
    wmbus_listen_start(st, h);
    for (;;) {
        const Instant now = h.line->now();
        const Instant due = wmbus_next_deadline(st, h);
        // Overdue work comes before the next read, and the deadline is then worked out anew, as it
        // may have moved.
        if (due <= now) {
            if (auto lost = wmbus_on_deadline(st, h)) return *lost;
            continue;
        }
        // Rounded up so that the read does not end just before the deadline and force another very
        // short one.
        if (auto lost = wmbus_read_available(st, h, std::chrono::ceil<Millis>(due - now))) return *lost;
    }
}

}  // namespace tavik::wmbus
