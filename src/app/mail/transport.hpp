#pragma once
// Delivery over SMTP with libcurl: one attempt is one easy handle; the test
// route performs it in the request; script sends are kept by the one
// "mail-worker" thread, which runs their attempts side by side.
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <foundation/permit_gate.hpp>

#include "mail/sending.hpp"

namespace tavik::mail {

struct MailTimings {
    std::chrono::milliseconds attempt{30000};  // connect, TLS, login and transfer together
    std::chrono::milliseconds first_pause{5000};
    std::chrono::milliseconds second_pause{30000};
};
// The defaults; TAVIK_MAIL_TIMINGS_MS ("attempt,pause,pause") replaces them so
// that black-box tests need not wait half a minute.
MailTimings mail_timings();

inline constexpr unsigned kMaxAttempts = 3;

// The pause before the attempt after failed attempt `index` (0-based), or
// nothing when no attempt follows.
std::optional<std::chrono::milliseconds> retry_pause(unsigned index, unsigned attempts, bool permanent,
                                                     const MailTimings& timings);

// Delivers the message with at most `attempts` attempts (never more than
// three), waiting in the calling thread.
SendResult mail_transport(const MailSettings& settings, const std::string& message,
                          const std::vector<std::string>& recipients, unsigned attempts,
                          const MailTimings& timings = mail_timings());

// The "mail-worker" thread: deliveries run there side by side, each calling
// its `done` there once it has its result. Those still open when the runtime
// goes away are answered by the thread that ends it.
class MailRuntime {
public:
    using Done = std::function<void(SendResult)>;
    virtual ~MailRuntime() = default;
    virtual void deliver(MailSettings settings, std::string message, std::vector<std::string> recipients,
                         unsigned attempts, Done done) = 0;
};
MailRuntime& mail_runtime();
// A runtime of its own with other timings (tests).
std::unique_ptr<MailRuntime> make_mail_runtime(const MailTimings& timings);

// The background send of a script: three attempts, then the status, the log
// and the permit back. Nobody waits for it.
void mail_send_task(PermitGate::Permit permit, std::optional<std::string> id, PreparedMail mail,
                    std::string subject, MailRuntime& runtime = mail_runtime());

}  // namespace tavik::mail
