/*
 * Carries text messages between the model and an AT-command modem. Outgoing requests are cleaned
 * by sanitize_sms and passed to forward, which reserves room in the backlog and posts them to the
 * worker's queue; send_queued_sms makes one attempt per call and requeues an entry worth retrying.
 * Incoming ones are read by read_stored_sms through read_stored_messages and StoredSmsReader, then
 * published and deleted. The model callbacks and set_sms_sender share state under sender_mutex,
 * which is not recursive, so a callback lets go of it before calling forward.
 */
#include "modem/sms.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "common/console.hpp"
#include "foundation/ascii.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"
#include "modem/status.hpp"
#include "statra/store.hpp"

namespace tavik::modem {

namespace {

// Counted after replacement, when each code point has become one ASCII byte, so characters and
// bytes are the same number here.
constexpr std::size_t kMaxSmsChars = 160;
constexpr char kCtrlZ = '\x1A';

std::mutex sender_mutex;
std::optional<DevicePoster<SmsRequest>> sender_slot;
std::shared_ptr<SmsBacklog> sender_backlog;
DeviceEnv drop_report;
// The request object last forwarded from its members; cleared when the path is
// emptied, so the same request written again after that is sent again.
statra::Value last_member_request;

// A function-local static is built on first use, so a request or a count query arriving early
// still finds it constructed.
QueueDrops& sms_drops() {
    static QueueDrops drops;
    return drops;
}

// The one place that admits or drops a request, so an overflow lasts from its
// first drop to the next request admitted, whatever the worker does meanwhile.
void forward(std::optional<SmsRequest> request) {
    if (!request) return;
    std::unique_lock lock(sender_mutex);
    // With no sender set the request goes away without being counted, as this return comes before
    // the drop counter is told anything.
    if (!sender_slot) return;
    // Taken before the move below, which may empty the strings: the room released must equal the
    // room admitted.
    const std::size_t cost = SmsBacklog::cost(*request);
    // Starting from Full makes a refusal by the backlog count the same as a refusal by the queue
    // itself.
    PushResult pushed = PushResult::Full;
    if (sender_backlog->admit(cost)) {
        pushed = sender_slot->post(std::move(*request));
        // A request the queue did not take never reaches the worker, so its room is given back
        // here or it would stay occupied.
        if (pushed != PushResult::Queued) sender_backlog->release(cost);
    }
    const bool first = sms_drops().note(pushed);
    if (pushed != PushResult::Full) return;
    const std::uint64_t dropped = sms_drops().count();
    // Copied while the mutex is held, because set_sms_sender may replace drop_report once it is
    // released. The print and set calls then run unlocked, so a model write that leads back into
    // these callbacks cannot deadlock.
    const DeviceEnv report = drop_report;
    lock.unlock();
    if (first) report.print ? report.print(kSmsDroppedLine) : console_out(kSmsDroppedLine);
    if (report.set) report.set(kSmsDroppedPath, dropped, false);
}

// The sendable replacement of one code point.
char replace_char(uint32_t cp, bool& changed) {
    // Assumed true for all the replacement cases; only a character that passes through as itself
    // resets it at the end.
    changed = true;
    switch (cp) {
        case 0xC4: return 'A';
        case 0xD5: case 0xD6: return 'O';
        case 0xDC: return 'U';
        case 0xE4: return 'a';
        case 0xF5: case 0xF6: return 'o';
        case 0xFC: return 'u';
        case 0x160: return 'S';
        case 0x161: return 's';
        case 0x17D: return 'Z';
        case 0x17E: return 'z';
        // Ctrl-Z ends message entry and Esc cancels it: neither may reach the modem.
        case 0x1A: case 0x1B: return '?';
        default: break;
    }
    // Anything else outside ASCII, including the U+FFFD of an invalid sequence, becomes one
    // question mark, so the length in characters is unchanged.
    if (cp > 0x7F) return '?';
    changed = false;
    return static_cast<char>(cp);
}

// Next code point of s at i (advancing i); an invalid sequence reads as U+FFFD.
uint32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    if (p[0] < 0x80) {
        ++i;
        return p[0];
    }
    // Starts at 1 so that i still moves forward should the step leave it untouched on a bad
    // sequence.
    std::size_t len = 1;
    if (!utf8::step(p, s.size() - i, len)) {
        i += len;
        return 0xFFFD;
    }
    // The lead byte keeps its low 5, 4 or 3 bits, and each following byte adds 6. For C3 B5: 0xC3
    // & 0x1F = 3, then (3 << 6) | 0x35 = 0xF5, which replace_char turns into 'o'.
    uint32_t cp = p[0] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    i += len;
    return cp;
}

// Line trouble and a missing network may pass, so those are worth another attempt; any other kind
// of error ends the message at once.
bool retry_allowed(const ModemError& e) {
    using K = ModemError::Kind;
    switch (e.kind) {
        case K::Timeout: case K::Eof: case K::NotRegistered:
        case K::ReadFailed: case K::WriteFailed: case K::FlushFailed:
            return true;
        default:
            return false;
    }
}

// One attempt up to the modem's acceptance; the failure is already printed.
Result<void, ModemError> attempt_send(ModemPort& port, const UrcHandler& handler, const SmsRequest& request,
                                      const DeviceEnv& env, const ModemTimings& timings) {
    // Status 1 is registered at home and 5 is roaming. Any other status, such as 2, fails before
    // anything about the message is written; when no status could be read, the attempt goes on.
    if (auto stat = read_creg(port, handler, env, timings); stat && *stat != 1 && *stat != 5)
        return Err{ModemError::not_registered()};
    // The number is placed between quotes unescaped, which relies on sanitize_sms having left just
    // digits and an optional plus.
    if (auto w = write_raw(port, fmt::format("AT+CMGS=\"{}\"\r\n", request.number)); !w) {
        env.print(fmt::format("[modem] sms write CMGS failed: {}\n", w.error().text()));
        return Err{w.error()};
    }
    // The body may not be written before the prompt, as the modem would still be reading commands.
    auto prompt = port.read_until('>', port.now() + timings.prompt);
    if (!prompt) {
        env.print(fmt::format("[modem] sms prompt failed: {}\n", prompt.error().text()));
        (void)write_raw(port, std::string_view(&kCtrlZ, 1));
        // The Ctrl-Z just written closes a message entry the modem may have opened late; otherwise
        // it could take the next command as message text.
        return Err{prompt.error()};
    }
    // Unsolicited lines may come before the prompt; they are still noted.
    std::string text;
    // The bytes before the prompt are rebuilt as valid UTF-8, with U+FFFD for bad sequences, so
    // the handler never gets broken text.
    std::size_t i = 0;
    while (i < prompt->size()) utf8::append(text, next_code_point(*prompt, i));
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        handler(trim_ascii(rest.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Ctrl-Z is what submits the message, so the text itself must not contain one; replace_char
    // sees to that.
    if (auto w = write_raw(port, request.text + kCtrlZ); !w) {
        env.print(fmt::format("[modem] sms write body failed: {}\n", w.error().text()));
        return Err{w.error()};
    }
    auto answer = read_answer(port, "", timings.sms_response, handler);
    if (!answer) {
        env.print(fmt::format("[modem] sms response failed: {}\n", answer.error().text()));
        return Err{answer.error()};
    }
    return {};
}

}  // namespace

// Safe to race with other admits and releases: a failed exchange reloads held, and the fit is
// checked again against the new value.
bool SmsBacklog::admit(std::size_t cost) {
    std::size_t held = bytes_.load();
    do {
        // Comparing with the free room avoids overflow in held + cost, and the min keeps the
        // subtraction from wrapping. With 130800 of 131072 bytes held, 272 are free, so a cost of
        // 300 is refused.
        if (cost > kSmsWaitingBytes - std::min(held, kSmsWaitingBytes)) return false;
    } while (!bytes_.compare_exchange_weak(held, held + cost));
    return true;
}

// Stops at zero instead of wrapping: releasing 300 with 200 held leaves 0. A wrapped count would
// make admit refuse everything afterwards.
void SmsBacklog::release(std::size_t cost) {
    std::size_t held = bytes_.load();
    while (!bytes_.compare_exchange_weak(held, held - std::min(held, cost))) {
    }
}

std::uint64_t sms_dropped_count() { return sms_drops().count(); }

// The three values change under one lock, so forward never pairs a new sender with an old backlog.
// A null backlog is replaced by a fresh one, which lets forward use the pointer unchecked.
void set_sms_sender(DevicePoster<SmsRequest> sender, std::shared_ptr<SmsBacklog> backlog, DeviceEnv report) {
    std::lock_guard lock(sender_mutex);
    sender_slot.emplace(std::move(sender));
    sender_backlog = backlog ? std::move(backlog) : std::make_shared<SmsBacklog>();
    drop_report = std::move(report);
}

std::optional<SmsRequest> sanitize_sms(const statra::Value& request,
                                       const std::function<void(std::string_view)>& print) {
    if (!request.is_object()) return std::nullopt;
    auto number_it = request.find("number");
    auto text_it = request.find("text");
    if (number_it == request.end() || !number_it->is_string()) return std::nullopt;
    SmsRequest out;
    // Spaces inside the number are dropped too, so "+12 34" becomes "+1234". Other separators,
    // such as dashes, stay and make the digit check below reject the request.
    for (char c : trim_ascii(number_it->get_ref<const std::string&>()))
        if (c != ' ') out.number += c;
    std::string_view digits = out.number;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;

    if (text_it == request.end() || !text_it->is_string()) return std::nullopt;
    const std::string_view text = trim_ascii(text_it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // Counts code points of the whole text, including those past the limit, so the printed line
    // shows the original length: 200 characters give len=200 and sent_len=160.
    std::size_t len = 0;
    bool replaced = false;
    for (std::size_t i = 0; i < text.size();) {
        bool changed = false;
        const char c = replace_char(next_code_point(text, i), changed);
        replaced = replaced || changed;
        ++len;
        if (out.text.size() < kMaxSmsChars) out.text += c;
    }
    const bool truncated = len > kMaxSmsChars;
    if ((replaced || truncated) && print)
        print(fmt::format("[modem] sms text sanitized: to={} len={} sent_len={} replaced={} truncated={}\n",
                          out.number, len, out.text.size(), replaced, truncated));
    return out;
}

// A string is accepted when it holds a JSON object. Null and other types leave the request empty,
// which forward ignores. Writes arriving here are not compared with last_member_request.
void modem_sms_outgoing(const statra::Value& new_value) {
    std::optional<SmsRequest> request;
    if (new_value.is_null()) {
        std::lock_guard lock(sender_mutex);
        last_member_request = nullptr;
    } else if (new_value.is_object()) {
        request = sanitize_sms(new_value, console_out);
    } else if (new_value.is_string()) {
        const std::string_view text = trim_ascii(new_value.get_ref<const std::string&>());
        if (text.empty()) return;
        auto parsed = json::parse(text);
        if (!parsed || !parsed->is_object()) return;
        request = sanitize_sms(*parsed, console_out);
    }
    forward(std::move(request));
}

void modem_sms_outgoing_member(const statra::Value& new_value) {
    if (new_value.is_null()) {  // the session took the request (or a writer removed it)
        std::lock_guard lock(sender_mutex);
        last_member_request = nullptr;
        return;
    }
    // Read before the lock is taken, so the mutex is not held during a store call.
    auto current = statra::store_get(kSmsOutgoingPath);
    if (!current || !current->is_object()) return;
    {
        std::lock_guard lock(sender_mutex);
        if (last_member_request == *current) return;
        // Remembered before it is checked, even if it turns out incomplete. With "number" written
        // alone, that object is noted and rejected; adding "text" makes a different object, which
        // is forwarded. When both come in one write, the second callback finds an equal object and
        // stops.
        last_member_request = *current;
    }
    forward(sanitize_sms(*current, console_out));
}

// True means the entry is finished, whether sent or given up; false means it is back in the queue
// and still occupies its backlog room.
bool send_queued_sms(ModemPort& port, const UrcHandler& handler, QueuedSms entry, Clock::time_point started,
                     std::deque<QueuedSms>& queue, const DeviceEnv& env, const ModemTimings& timings) {
    auto result = attempt_send(port, handler, entry.request, env, timings);
    if (result) {
        env.print("[modem] sms sent\n");
        return true;
    }
    const ModemError& e = result.error();
    if (retry_allowed(e) && entry.attempts < timings.sms_retry.size()) {
        // The delay runs from the start of this attempt, not from its failure. With two delays
        // configured, the first failure uses entry 0, the second entry 1, and the third gives up,
        // making three attempts in all.
        entry.due = started + timings.sms_retry[entry.attempts];
        ++entry.attempts;
        queue.push_back(std::move(entry));
        env.print(fmt::format("[modem] sms retry scheduled: {}\n", e.text()));
        return false;
    }
    env.print(fmt::format("[modem] sms send failed: {}\n", e.text()));
    return true;
}

StoredSmsReader::Step StoredSmsReader::feed(std::string_view raw) {
    // A positive count implies a message exists, because it is set right after one is added. Until
    // it runs out, lines bypass the echo, header, handler and final-answer checks.
    if (body_left_ > 0) {
        std::string_view content = raw;
        const bool crlf = content.ends_with('\r');
        if (crlf) content.remove_suffix(1);
        if (auto t = trim_ascii(content); !t.empty()) messages_.back().lines.emplace_back(t);
        // Counts the untrimmed characters plus the line break, so blank lines use up length
        // although they are not stored. For a length of 10, "hello" with CR LF takes 7 and leaves
        // 3; "abc" with its break takes 5, which ends the body at 0.
        const std::size_t n = utf8_length(content) + (crlf ? 2 : 1);
        // The line break after the body's last line is the modem's own.
        body_left_ = n > body_left_ ? 0 : body_left_ - n;
        return Step::More;
    }
    const std::string_view line = trim_ascii(raw);
    if (line.empty()) return Step::More;
    if (!echo_.empty() && iequals(line, echo_)) return Step::More;
    std::optional<SmsHeader> header;
    // In a listing, each header starts a new message. A read looks for one just until its first
    // message exists, so a later line resembling a header stays text.
    if (listing_)
        header = parse_cmgl_header(line);
    else if (messages_.empty())
        header = parse_cmgr_header(line);
    if (header) {
        messages_.push_back({std::move(*header), {}});
        body_left_ = messages_.back().header.body_chars.value_or(0);
        return Step::More;
    }
    // Unsolicited lines the handler claims are left out of the message; this comes after the
    // header check so that it cannot claim a header.
    if (handler_ && handler_(line)) return Step::More;
    if (iequals(line, "OK")) return Step::Done;
    if (iequals(line, "ERROR") || line.starts_with("+CMS ERROR") || line.starts_with("+CME ERROR"))
        return Step::Failed;
    // A read's first data line is its header, whatever it looks like.
    if (!listing_ && messages_.empty())
        messages_.push_back({SmsHeader{}, {}});
    else if (!messages_.empty())
        messages_.back().lines.emplace_back(line);
    // Lines of a listing before its first header match neither branch above and are ignored.
    return Step::More;
}

Result<std::vector<StoredSms>, ModemError> read_stored_messages(ModemPort& port, std::string_view command,
                                                                bool listing, Duration limit,
                                                                const UrcHandler& handler) {
    if (auto w = write_raw(port, std::string(trim_ascii(command)) + "\r\n"); !w) return Err{w.error()};
    // One deadline covers the whole answer, so a steady stream of lines cannot extend the wait.
    const auto deadline = port.now() + limit;
    StoredSmsReader reader(listing, command, handler);
    std::string raw;
    // The port's count is compared with this starting value, so lines dropped before this point do
    // not fail the read.
    const uint64_t dropped_before = port.dropped_lines();
    for (;;) {
        if (port.now() >= deadline) return Err{ModemError::timeout()};
        auto r = port.read_line(raw, deadline);
        if (!r) return Err{r.error()};
        if (*r != LineWait::Line) return Err{ModemError::timeout()};
        // A line left out would leave a message incomplete, or a body counted by
        // its length swallowing the final "OK": the read fails instead, once the
        // rest of the answer is read, so none of it is taken for the next answer.
        if (port.dropped_lines() != dropped_before) {
            for (;;) {
                const std::string_view line = trim_ascii(raw);
                if (iequals(line, "OK") || iequals(line, "ERROR") ||
                    line.starts_with("+CMS ERROR") || line.starts_with("+CME ERROR"))
                    break;
                if (handler) (void)handler(line);
                auto more = port.read_line(raw, deadline);
                if (!more) return Err{more.error()};
                if (*more != LineWait::Line) break;
            }
            return Err{ModemError::read_failed(fmt::format("line longer than {} bytes", kMaxLineBytes))};
        }
        // Reached just while no line has been dropped, so the reader's length count matches what
        // the modem sent.
        switch (reader.feed(raw)) {
            case StoredSmsReader::Step::More: break;
            case StoredSmsReader::Step::Done: return std::move(reader.messages());
            case StoredSmsReader::Step::Failed: return Err{ModemError::error()};
        }
    }
}

bool read_stored_sms(ModemPort& port, const UrcHandler& handler, uint32_t index, const DeviceEnv& env,
                     const ModemTimings& timings) {
    auto read = read_stored_messages(port, fmt::format("AT+CMGR={}", index), false, timings.command, handler);
    if (!read) {
        // The message stays in the modem's store: what could not be read is not
        // thrown away.
        env.print(fmt::format("[modem] failed to read sms {}: {}\n", index, read.error().text()));
        return false;
    }
    // A message without text is reported but still deleted below, and the result is true, unlike a
    // failed read.
    if (read->empty() || read->front().lines.empty()) {
        env.print(fmt::format("[modem] failed to read sms {}: {}\n", index, ModemError::message("sms_empty").text()));
    } else {
        const StoredSms& sms = read->front();
        std::string text;
        for (const auto& line : sms.lines) {
            if (!text.empty()) text += '\n';
            text += line;
        }
        statra::Value message = statra::Value::object();
        message["number"] = sms.header.sender;
        message["text"] = std::move(text);
        message["receivedAt"] = env.now_secs();
        // Published before the delete, so an interruption between the two leaves the message in
        // the modem instead of losing it.
        env.set(kSmsIncomingPath, std::move(message), true);
    }
    // Only this message goes: another one announced meanwhile waits for its own read.
    (void)modem_command(port, fmt::format("AT+CMGD={}", index), timings.command, handler);
    // The outcome of the delete is ignored: the message has been handled by now, and a failed
    // delete does not turn the result false.
    return true;
}

}  // namespace tavik::modem
