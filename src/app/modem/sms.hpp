#pragma once
// Text messages: the outgoing request path (model callback, the modem
// worker's queue, the session's send attempts) and the reading of stored
// incoming ones.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ascii.hpp"
#include "foundation/device_worker.hpp"
#include "modem/env.hpp"
#include "modem/parse.hpp"
#include "modem/port.hpp"

namespace tavik::modem {

struct SmsRequest {
    std::string number;  // optional "+", then digits
    std::string text;    // ASCII, 1 to 160 characters
    friend bool operator==(const SmsRequest&, const SmsRequest&) = default;
};

// Messages waiting to be sent, in the worker's queue and again in the
// supervisor's own lists. A writer never waits, and sending takes seconds a
// message, so a writer in a loop (a script) would otherwise grow them without
// end: what does not fit is dropped, counted, and reported on the console once
// per overflow.
inline constexpr std::size_t kSmsWaitingLimit = 32;

// Where the model callbacks post requests: the modem worker's queue (room for
// kSmsWaitingLimit). Set once the worker runs; until then requests are dropped.
void set_sms_sender(DevicePoster<SmsRequest> sender);
// The drops of both, reported as kSmsDroppedLine.
QueueDrops& sms_drops();
inline constexpr std::string_view kSmsDroppedLine = "[modem] sms dropped: too many messages waiting\n";
// Requests dropped so far.
inline std::uint64_t sms_dropped_count() { return sms_drops().count(); }

// Checks and cleans one request object; prints the sanitized line when the text
// was changed or cut.
std::optional<SmsRequest> sanitize_sms(const statra::Value& request,
                                       const std::function<void(std::string_view)>& print);

// The model callback of kSmsOutgoingPath (only the new value matters).
void modem_sms_outgoing(const statra::Value& new_value);
// The callback of the request's members ("number", "text"). The model reports an
// object written at the path as changes of its members, never of the path itself,
// so the request is read back whole; the members of one write forward it once.
void modem_sms_outgoing_member(const statra::Value& new_value);

struct QueuedSms {
    SmsRequest request;
    uint32_t attempts = 0;
    Clock::time_point due;
};

// One attempt: finishes the entry, or appends it to the queue for a retry.
void send_queued_sms(ModemPort& port, const UrcHandler& handler, QueuedSms entry, Clock::time_point started,
                     std::deque<QueuedSms>& queue, const DeviceEnv& env, const ModemTimings& timings);

// One stored message (the header, then its body lines trimmed, blank lines dropped).
struct StoredSms {
    SmsHeader header;
    std::vector<std::string> lines;
};
// The answer of a read or listing, line by line. When a header tells the body's
// length, the body is taken by that length, so body lines that read "OK" or
// "ERROR" (or look like unsolicited lines) stay text.
class StoredSmsReader {
public:
    StoredSmsReader(bool listing, std::string_view echo, const UrcHandler& handler)
        : listing_(listing), echo_(trim_ascii(echo)), handler_(handler) {}
    enum class Step : uint8_t { More, Done, Failed };
    // One line as read, without its line feed.
    Step feed(std::string_view raw);
    std::vector<StoredSms>& messages() { return messages_; }

private:
    bool listing_;
    std::string echo_;
    const UrcHandler& handler_;
    std::vector<StoredSms> messages_;
    std::size_t body_left_ = 0;  // characters of the current body still to come
};

// Sends a read ("AT+CMGR=n") or listing ("AT+CMGL=...") command and reads its
// answer. When a header tells the body's length, the body is read by that
// length, so body lines that read "OK" or "ERROR" (or look like unsolicited
// lines) are kept as text.
Result<std::vector<StoredSms>, ModemError> read_stored_messages(ModemPort& port, std::string_view command,
                                                                bool listing, Duration limit,
                                                                const UrcHandler& handler);

// Reads message `index`, publishes it at ".../smsIncoming", then deletes that
// index. A failed read is printed and deletes nothing; false then. Never fails
// the session.
bool read_stored_sms(ModemPort& port, const UrcHandler& handler, uint32_t index, const DeviceEnv& env,
                     const ModemTimings& timings);

}  // namespace tavik::modem
