#pragma once
// Text messages: the outgoing request path (model callback, the modem
// worker's queue, the session's send attempts) and the reading of stored
// incoming ones.
#include <atomic>
#include <cstdint>
#include <memory>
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

// What the messages waiting to be sent hold in memory: each costs its number
// and text and kSmsEntryBytes of bookkeeping (its queue entry, string and
// allocator headers), about 300 bytes at full length. A writer never waits and
// sending takes seconds a message, so a writer in a loop (a script) would
// otherwise grow the queues without end: a message is admitted when the
// forwarding callback hands it on, and given back when it is sent or given up.
inline constexpr std::size_t kSmsEntryBytes = 128;
// Room for about 430 full-length messages (an alarm to 40 numbers takes 12 KiB).
inline constexpr std::size_t kSmsWaitingBytes = 128 * 1024;
// Where a writer sees how many requests found no room: under the modem's
// status, kept across the sessions' clearing of it.
inline constexpr const char* kSmsDroppedPath = "/net/status/modem/smsDropped";

class SmsBacklog {
public:
    static std::size_t cost(const SmsRequest& request) {
        return kSmsEntryBytes + request.number.size() + request.text.size();
    }
    // Takes the room `cost` needs; false (nothing taken) when it does not fit.
    bool admit(std::size_t cost);
    void release(std::size_t cost);
    std::size_t bytes() const { return bytes_.load(); }

private:
    std::atomic<std::size_t> bytes_{0};
};

// Where the model callbacks post requests: the modem worker's queue, with the
// backlog that admits them (the worker gives their room back). A request that
// finds no room is dropped and counted: `report` prints kSmsDroppedLine for the
// first of each overflow and sets kSmsDroppedPath to the count after each drop
// (empty members: the console, no model write). Until a sender is set requests
// are dropped.
void set_sms_sender(DevicePoster<SmsRequest> sender, std::shared_ptr<SmsBacklog> backlog = {},
                    DeviceEnv report = {});
// The worker's queue never holds more than the bytes allow.
inline constexpr std::size_t kSmsQueueCapacity = kSmsWaitingBytes / kSmsEntryBytes;
inline constexpr std::string_view kSmsDroppedLine = "[modem] sms dropped: too many messages waiting\n";
// Requests dropped so far.
std::uint64_t sms_dropped_count();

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

// One attempt: finishes the entry (true), or appends it to the queue for a retry.
bool send_queued_sms(ModemPort& port, const UrcHandler& handler, QueuedSms entry, Clock::time_point started,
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
