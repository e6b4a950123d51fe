#pragma once
// Text messages: the outgoing request path (model callback, channel, the
// session's queue and send attempts) and the reading of stored incoming ones.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ascii.hpp"
#include "modem/env.hpp"
#include "modem/parse.hpp"
#include "modem/port.hpp"

namespace tavik::modem {

struct SmsRequest {
    std::string number;  // optional "+", then digits
    std::string text;    // ASCII, 1 to 160 characters
    friend bool operator==(const SmsRequest&, const SmsRequest&) = default;
};

// Unbounded FIFO from the model's dispatcher thread to the modem session. The
// receiving side waits on wake_fd() together with the port.
class SmsChannel {
public:
    SmsChannel();
    ~SmsChannel();
    SmsChannel(const SmsChannel&) = delete;
    SmsChannel& operator=(const SmsChannel&) = delete;

    // Never waits; false when the channel is closed.
    bool send(SmsRequest request);
    // No more sends; the receiver sees the end once the queue is empty.
    void close();

    enum class Take : uint8_t { Request, Empty, Closed };
    Take try_receive(SmsRequest& out);
    int wake_fd() const { return wake_fd_; }

private:
    std::mutex mutex_;
    std::deque<SmsRequest> items_;
    bool closed_ = false;
    int wake_fd_ = -1;
};

// The process-wide sending end: the task stores its channel here, replacing
// (and closing) the one before.
void set_sms_sender(std::shared_ptr<SmsChannel> channel);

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
                     std::deque<QueuedSms>& queue, const ModemEnv& env);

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
bool read_stored_sms(ModemPort& port, const UrcHandler& handler, uint32_t index, const ModemEnv& env);

}  // namespace tavik::modem
