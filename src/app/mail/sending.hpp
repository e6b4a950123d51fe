#pragma once
// Mail: the settings at "/system/mail/conf", building one message, the send
// permits shared by scripts and the test route, and the outcome of every send
// at "/system/mail/status" and in the log. Delivery is in mail/transport.hpp.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <foundation/permit_gate.hpp>
#include <statra/value.hpp>

#include "common/result.hpp"
#include "json/record.hpp"
#include "mail/message.hpp"

namespace tavik::mail {

inline constexpr std::string_view kConfPath = "/system/mail/conf";
inline constexpr std::string_view kStatusPath = "/system/mail/status";
inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxAttachment = 262144;

enum class MailSecurity { StartTls, Tls, None };

struct MailSettings {
    std::string server;
    std::string username;
    std::string password;
    std::string from;
    std::string from_name;
    std::vector<std::string> to;
    std::uint16_t port = 587;
    MailSecurity security = MailSecurity::StartTls;
};

struct MailRequest {
    std::vector<std::string> to;
    std::string subject;
    std::string body;
    std::optional<std::string> id;
    std::optional<MailAttachment> attachment;
};

struct PreparedMail {
    std::string message;
    MailSettings settings;
    std::vector<std::string> recipients;
};

struct MailError {
    std::string code;  // "not_configured", "no_recipients" or "bad_request"
    std::string message;
};

// Success, or the failure text.
using SendResult = Status;

// "/system/mail/conf" as it is stored: a text that is not a JSON string reads
// as empty; the port is checked after the other settings, with its own texts.
struct MailConf {
    std::string server;
    std::optional<json::Value> port;
    std::string security;
    std::string username;
    std::string password;
    std::string from;
    std::string from_name;
    std::string to;
};
constexpr auto json_record(const MailConf*) {
    return json::record("MailConf", json::field<&MailConf::server>("server", json::kLenient),
                        json::field<&MailConf::port>("port"),
                        json::field<&MailConf::security>("security", json::kLenient),
                        json::field<&MailConf::username>("username", json::kLenient),
                        json::field<&MailConf::password>("password", json::kLenient),
                        json::field<&MailConf::from>("from", json::kLenient),
                        json::field<&MailConf::from_name>("fromName", json::kLenient),
                        json::field<&MailConf::to>("to", json::kLenient));
}

// The settings from a value of "/system/mail/conf" (null when the path is absent).
Result<MailSettings, MailError> read_mail_settings(const statra::Value& conf);

// Reads the settings from the model, checks them and the request, builds the
// message. Does not send.
Result<PreparedMail, MailError> build_mail_message(const MailRequest& request);
// The same with the settings value and the stamp given (tests, fuzzing).
Result<PreparedMail, MailError> build_mail_message(const MailRequest& request, const statra::Value& conf,
                                                   const MimeStamp* stamp = nullptr);

// Four sends at a time in the whole process, taken without waiting.
PermitGate& mail_send_gate();

// Writes the outcome of one send to "/system/mail/status" (waiting form).
void mail_status_update(const std::optional<std::string>& id, const std::vector<std::string>& recipients,
                        const std::string& subject, const SendResult& result);
// One "Could not send email" record for a failure; nothing for a success.
void log_mail_failure(const std::vector<std::string>& recipients, const SendResult& result);

// Mails accepted in the last hour, oldest first.
class MailHourWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kLimit = 60;
    static constexpr std::chrono::seconds kSpan{3600};

    // Counts a mail at `now` unless kLimit are already inside the window.
    bool try_accept(Clock::time_point now);

private:
    std::mutex mu_;
    std::deque<Clock::time_point> accepted_;
};
MailHourWindow& mail_hour_window();

}  // namespace tavik::mail
