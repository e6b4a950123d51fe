/*
 * Sends one test mail inside the request: it parses the recipients, takes a send permit, builds
 * the message from the stored settings, delivers it and records the outcome. A failure before
 * delivery is only answered and reaches neither the mail status nor the log.
 */
#include "mail/route.hpp"

#include <optional>
#include <string>

#include "http/json_body.hpp"
#include "json/record.hpp"
#include "mail/sending.hpp"
#include "mail/transport.hpp"

namespace tavik::mail {

namespace {

struct MailTestRequest {
    std::optional<std::string> to;
};
constexpr auto json_record(const MailTestRequest*) {
    return json::record("MailTestRequest", json::field<&MailTestRequest::to>("to"));
}

constexpr const char* kTestSubject = "Tavik Controller test email";

// Both outcomes are HTTP 200, so a client has to read "ok" to notice a failed send.
http::Response answer(const std::optional<std::string>& error) {
    if (!error) return http::Response::json(200, nlohmann::json{{"ok", true}});
    return http::Response::json(200, nlohmann::json{{"ok", false}, {"error", *error}});
}

}  // namespace

http::Response mail_test_handler(http::Request& request) {
    auto body = http::json_body_as<MailTestRequest>(request);
    if (!body) return std::move(body.error());
    MailRequest mail;
    // A missing or blank "to" gives an empty list, which build_mail_message replaces with the
    // default recipients.
    mail.to = split_recipients(body->to.value_or(""));
    mail.subject = kTestSubject;
    mail.body = "This is a test email from your Tavik Controller.\nEmail settings are working.";

    auto permit = mail_send_gate().try_acquire();
    if (!permit) return answer("the box is sending other emails right now, try again");
    auto built = build_mail_message(mail);
    if (!built) return answer(built.error().message);
    // With a single attempt retry_pause gives no pause, so the first failure is the answer.
    const SendResult result = mail_transport(built->settings, built->message, built->recipients, 1);
    mail_status_update(std::nullopt, built->recipients, kTestSubject, result);
    log_mail_failure(built->recipients, result);
    permit->release();
    return answer(result.ok() ? std::nullopt : std::optional<std::string>(result.error()));
}

}  // namespace tavik::mail
