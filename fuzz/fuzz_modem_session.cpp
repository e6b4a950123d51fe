// Whole modem sessions against a modem whose every answer is the input's:
// the set-up dialogue, the identity and status reads (signal, registration,
// operator, serving cell), stored and announced messages, calls, outgoing
// messages and their retries, pass by pass on a simulated clock as the
// worker thread runs them. The input is records [kind][length][bytes]: an
// even kind is the modem's answer to its next command (or to a message body),
// sent as it is; kind 1 posts a message ("number\ntext") and kind 3 sends
// unsolicited bytes, each once the answers before it were taken. When the
// answers run out the modem goes away and the session ends.
// Everything the sessions write lies under the modem's status and is text the
// model can store.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/fake_device_env.hpp"
#include "modem/session.hpp"
#include "modem/sms.hpp"

using namespace tavik;
using namespace tavik::modem;

namespace {

struct Script {
    std::deque<std::string> answers;
    size_t taken = 0;
    std::string out;   // what the modem has sent and the port not yet read
    std::string pending;  // what was written and is not a whole command yet
    bool body = false;  // a message body is being written
    bool gone = false;
    bool open = false;  // a line onto the modem is open

    void written(std::string_view bytes) {
        pending += bytes;
        for (;;) {
            const size_t end = pending.find_first_of(body ? "\x1A" : "\r\x1A");
            if (end == std::string::npos) return;
            std::string command = pending.substr(0, end);
            const bool was_body = body;
            body = !body && pending[end] == '\r' && command.find("AT+CMGS=") != std::string::npos;
            pending.erase(0, end + 1);
            // A command left empty (a Ctrl-Z alone, a line feed) is not answered.
            if (!was_body && command.find_first_not_of("\n ") == std::string::npos) continue;
            if (answers.empty()) {
                gone = true;
                return;
            }
            out += answers.front();
            answers.pop_front();
            ++taken;
        }
    }
};

class ScriptLine final : public serial::SerialLine {
public:
    ScriptLine(Script& s, DeviceEnv::Instant& clock) : s_(s), clock_(clock) { s_.open = true; }
    ~ScriptLine() override { s_.open = false; }
    serial::LineInstant now() override { return clock_; }
    void sleep_for(serial::LineDuration d) override { clock_ += d; }
    Result<std::size_t, serial::SerialError> read(std::span<uint8_t> buffer, serial::LineDuration timeout) override {
        if (s_.out.empty()) {
            if (s_.gone) return Err{serial::SerialError{serial::SerialErrorKind::EndOfInput, 0, "the port went away"}};
            clock_ += timeout;
            return Err{serial::SerialError{serial::SerialErrorKind::TimedOut, 0, "Operation timed out"}};
        }
        const std::size_t n = std::min(buffer.size(), s_.out.size());
        std::copy_n(s_.out.begin(), n, buffer.begin());
        s_.out.erase(0, n);
        return n;
    }
    using serial::SerialLine::write;
    Result<void, serial::SerialError> write(std::span<const uint8_t> bytes, serial::LineDuration) override {
        if (s_.gone) return Err{serial::SerialError{serial::SerialErrorKind::Os, 5, "Input/output error (os error 5)"}};
        s_.written(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return {};
    }
    void discard_input() override { s_.out.clear(); }

private:
    Script& s_;
    DeviceEnv::Instant& clock_;
};

struct Event {
    size_t after_answers;
    bool message;
    std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    Script script;
    std::vector<Event> events;
    for (size_t at = 0; at + 2 <= size;) {
        const uint8_t kind = data[at];
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        std::string bytes(reinterpret_cast<const char*>(data + at + 2), n);
        at += 2 + n;
        if (kind % 2 == 0) script.answers.push_back(std::move(bytes));
        else events.push_back({script.answers.size(), kind % 4 == 1, std::move(bytes)});
    }

    FakeDeviceEnv fake;
    ModemSupervisorOptions options;
    options.open = [&]() -> Result<ModemPort, ModemError> {
        if (script.gone) return Err{ModemError::open_failed("No such file or directory (os error 2)")};
        return ModemPort(std::make_unique<ScriptLine>(script, fake.clock));
    };
    ModemSupervisor supervisor(fake.env(), options);
    DeviceWorker<SmsRequest> worker(supervisor, {.name = "modem-fuzz", .capacity = kSmsQueueCapacity, .now = fake.env().now});

    size_t next_event = 0;
    const auto end = fake.clock + std::chrono::hours(1);
    for (int pass = 0; pass < 4096 && fake.clock < end; ++pass) {
        while (next_event < events.size() && events[next_event].after_answers <= script.taken) {
            const Event& e = events[next_event++];
            if (e.message) {
                const size_t nl = e.bytes.find('\n');
                (void)worker.post(SmsRequest{e.bytes.substr(0, nl), nl == std::string::npos ? "" : e.bytes.substr(nl + 1)});
            } else if (!script.gone) {
                script.out += e.bytes;
            }
        }
        // What a worker's wait on the device would wake for.
        const bool readable = script.open && (!script.out.empty() || script.gone);
        worker.step(readable);
        // Gone for good: only attempts to open it again would follow.
        if (script.gone && !script.open && next_event == events.size()) break;
        if (script.open && !script.out.empty()) continue;
        const auto due = supervisor.next_deadline();
        fake.clock = std::max(fake.clock + std::chrono::milliseconds(1), due ? std::min(*due, end) : end);
    }
    for (const auto& set : fake.sets) {
        if (set.path.rfind("/net/status/modem", 0) != 0) std::abort();
        (void)set.value.dump();
    }
    return 0;
}
