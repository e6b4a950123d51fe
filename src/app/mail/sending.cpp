/*
 * Turns the stored settings and a request into a message ready for delivery, and records how a
 * delivery ended. Building stops at the first failed check and returns its code and text, with
 * settings checked before the request. Sending is left to the caller, who takes a permit from the
 * gate and afterwards reports the result to the status and the log. The gate, the hour window and
 * the two counters are shared by the whole process.
 */
#include "mail/sending.hpp"

#include <atomic>

#include <fmt/format.h>

#include <statra/store.hpp>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "foundation/utf8.hpp"
#include "loggers/logger.hpp"

namespace tavik::mail {

namespace {

Err<MailError> fail(const char* code, std::string message) { return Err<MailError>{{code, std::move(message)}}; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// Atomic because sends finish on different threads: the test route's own and the mail worker's.
// Both start at zero with the process.
std::atomic<std::uint64_t> g_sent{0};
std::atomic<std::uint64_t> g_failed{0};

}  // namespace

// Checks only what is needed to reach a server; whether the sender and recipients are valid
// addresses is left to build_mail_message.
Result<MailSettings, MailError> read_mail_settings(const statra::Value& conf) {
    const auto read = json::from_value_or_default<MailConf>(conf);
    MailSettings s;
    s.server = trim_space(read.server);
    if (s.server.empty()) return fail("not_configured", "email is not set up");
    s.from = trim_space(read.from);
    if (s.from.empty()) return fail("not_configured", "sender address is missing");
    const std::string_view security = trim_space(read.security);
    if (security.empty() || security == "starttls") s.security = MailSecurity::StartTls;
    else if (security == "tls") s.security = MailSecurity::Tls;
    else if (security == "none") s.security = MailSecurity::None;
    else return fail("not_configured", fmt::format("unknown security setting: {}", security));

    if (read.port) {
        const json::Value& port = *read.port;
        std::uint64_t n = 0;
        // Signed and unsigned integers are stored as different kinds, so both are accepted. A
        // negative number, a fraction or a text such as "587" is refused as not a number.
        if (port.is_number_unsigned()) n = port.get<std::uint64_t>();
        else if (port.is_number_integer() && port.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(port.get<std::int64_t>());
        else return fail("not_configured", "port must be a number");
        if (n == 0 || n > 65535) return fail("not_configured", "port must be between 1 and 65535");
        s.port = static_cast<std::uint16_t>(n);
    } else {
        s.port = s.security == MailSecurity::Tls ? 465 : s.security == MailSecurity::None ? 25 : 587;
    }
    s.username = trim_space(read.username);
    // Not trimmed like the other texts, since white space at either end can be part of a password.
    s.password = read.password;
    s.from_name = trim_space(read.from_name);
    s.to = split_recipients(trim_space(read.to));
    return s;
}

Result<PreparedMail, MailError> build_mail_message(const MailRequest& request) {
    auto conf = statra::store_get(kConfPath);
    return build_mail_message(request, conf ? *conf : statra::Value());
}

Result<PreparedMail, MailError> build_mail_message(const MailRequest& request, const statra::Value& conf,
                                                   const MimeStamp* stamp) {
    auto settings = read_mail_settings(conf);
    if (!settings) return Err<MailError>{settings.error()};
    PreparedMail mail;
    mail.settings = std::move(*settings);
    // The request's recipients replace the default ones; the two lists are never merged.
    mail.recipients = request.to.empty() ? mail.settings.to : request.to;
    if (mail.recipients.empty())
        return fail("no_recipients", "no recipient given and no default recipients are set");
    // Trimmed before the line break check, so "Hello\n" passes as "Hello" while "Hello\nBcc: x" is
    // refused.
    const std::string subject(trim_space(request.subject));
    if (subject.empty()) return fail("bad_request", "subject is missing");
    if (request.body.size() > kMaxBody)
        return fail("bad_request", fmt::format("message body is too big (limit {} bytes)", kMaxBody));

    const MailSettings& s = mail.settings;
    if (!valid_address(s.from)) return fail("bad_request", fmt::format("{} address is not valid: {}", "sender", s.from));
    // Line breaks would end the header they stand in and start one of the text's choosing.
    if (has_line_break(s.from_name)) return fail("bad_request", "sender name must not contain line breaks");
    if (has_line_break(subject)) return fail("bad_request", "subject must not contain line breaks");
    // One bad address refuses the whole mail, so no recipient is dropped silently.
    for (const auto& to : mail.recipients) {
        if (!valid_address(to)) return fail("bad_request", fmt::format("{} address is not valid: {}", "recipient", to));
    }

    MimeFields fields{s.from, s.from_name, mail.recipients, subject, request.body, std::nullopt};
    if (request.attachment) {
        // A copy, because the request is const and the trimmed name has to go into the message.
        MailAttachment a = *request.attachment;
        a.name = std::string(trim_space(a.name));
        if (a.name.empty()) return fail("bad_request", "attachment needs a file name");
        if (has_line_break(a.name)) return fail("bad_request", "attachment file name must not contain line breaks");
        if (!utf8_valid(a.name)) return fail("bad_request", "attachment file name is not valid UTF-8");
        if (a.content.size() > kMaxAttachment)
            return fail("bad_request", fmt::format("attachment is too big (limit {} bytes)", kMaxAttachment));
        if (!valid_mime_type(a.content_type))
            return fail("bad_request", fmt::format("attachment type is not valid: {}", a.content_type));
        fields.attachment = std::move(a);
    }
    const std::string_view domain = std::string_view(s.from).substr(s.from.rfind('@') + 1);
    // A given stamp makes the output repeatable; without one each build gets a new id, date and
    // boundary.
    auto text = write_mime(fields, stamp ? *stamp : fresh_stamp(domain));
    if (!text) return fail("bad_request", fmt::format("could not build the message: {}", text.error()));
    mail.message = std::move(*text);
    return mail;
}

PermitGate& mail_send_gate() {
    // Created on the first call and shared by every caller, which is what makes the limit hold
    // across scripts and the test route.
    static PermitGate gate(4);
    return gate;
}

void mail_status_update(const std::optional<std::string>& id, const std::vector<std::string>& recipients,
                        const std::string& subject, const SendResult& result) {
    statra::Value last = statra::Value::object();
    last["ok"] = result.ok();
    last["to"] = join(recipients, ", ");
    // Scripts may hand any bytes; the model holds UTF-8 text only.
    last["subject"] = utf8_lossy(subject);
    last["error"] = result.ok() ? statra::Value() : statra::Value(result.error());
    last["ts"] = now_ms();
    // fetch_add returns the old count, so adding 1 gives this send's own number, even when two
    // sends finish together.
    const std::uint64_t n = (result.ok() ? g_sent : g_failed).fetch_add(1) + 1;
    statra::Value status = statra::Value::object();
    // Copied here before the next line moves it away. A send without an id, such as the test mail,
    // leaves no "result" entry.
    if (id) status["result"][utf8_lossy(*id)] = last;
    status["last"] = std::move(last);
    // Only the counter that changed is written: a third success gives "sent" 3 and no "failed"
    // key.
    status[result.ok() ? "sent" : "failed"] = n;
    (void)statra::store_set(kStatusPath, std::move(status), false, statra::ChangeOrigin::system());
}

void log_mail_failure(const std::vector<std::string>& recipients, const SendResult& result) {
    if (result.ok()) return;
    global_logger()->log(LogRecord::make(LogSource::Mail, "Could not send email")
                             .with_detail(fmt::format("to={} err={}", join(recipients, ","), result.error())));
}

// The lock covers both the check and the insertion, so two threads cannot both take the last free
// place. Times are added in order, so expired ones are all at the front. A mail accepted at 0 s
// still counts at 3599 s and is gone at 3600 s.
bool MailHourWindow::try_accept(Clock::time_point now) {
    std::lock_guard lock(mu_);
    while (!accepted_.empty() && now - accepted_.front() >= kSpan) accepted_.pop_front();
    // A refused mail is not stored, so repeated tries while the window is full do not lengthen the
    // wait.
    if (accepted_.size() >= kLimit) return false;
    accepted_.push_back(now);
    return true;
}

MailHourWindow& mail_hour_window() {
    static MailHourWindow window;
    return window;
}

}  // namespace tavik::mail
