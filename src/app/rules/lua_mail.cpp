/*
 * Turns the table a script passes into a mail request, has it built into a message and hands that
 * to the send task. Fields are read one at a time through the Lua stack, each popped before the
 * next. A malformed request raises a Lua error through refuse; a condition the script may meet
 * with a correct request comes back as false, a code and a message. All field checks come before
 * the permit is taken, so those errors have nothing to give back.
 */
#include "rules/lua_mail.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "mail/sending.hpp"
#include "mail/transport.hpp"

namespace tavik::rules {

namespace {

// The text is exactly the reason after "sys.mail: ": no position of the
// calling line in front (scripts compare it), nothing cut at a NUL byte.
[[noreturn]] void refuse(lua_State* L, std::string_view reason) {
    const std::string text = fmt::format("sys.mail: {}", reason);
    lua_pushlstring(L, text.data(), text.size());
    lua_error(L);
    std::abort();  // lua_error does not return
}

// The text of the field on top of the stack: a string, or a number as its Lua
// text; nothing when it is nil. Other types raise "{what} must be a string".
std::optional<std::string> text_field(lua_State* L, const char* what) {
    const int type = lua_type(L, -1);
    if (type == LUA_TNIL) return std::nullopt;
    if (type != LUA_TSTRING && type != LUA_TNUMBER) refuse(L, fmt::format("{} must be a string", what));
    std::size_t n = 0;
    // A number is converted in place; the value on the stack is a copy of the field.
    const char* s = lua_tolstring(L, -1, &n);
    return std::string(s, n);
}

void append_split(std::vector<std::string>& out, lua_State* L) {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    for (auto& to : mail::split_recipients(std::string_view(s, n))) out.push_back(std::move(to));
}

}  // namespace

int lua_sys_mail(lua_State* L) {
    if (!lua_istable(L, 1)) refuse(L, "expected table");
    mail::MailRequest request;

    lua_getfield(L, 1, "subject");
    request.subject = text_field(L, "subject").value_or("");
    lua_pop(L, 1);
    // Only the test uses the trimmed text; the subject itself keeps its outer spaces.
    if (trim_space(request.subject).empty()) refuse(L, "subject is missing");

    lua_getfield(L, 1, "body");
    // Measured on the Lua string, so an oversized body is refused before it is copied.
    if (lua_type(L, -1) == LUA_TSTRING && lua_rawlen(L, -1) > mail::kMaxBody)
        refuse(L, fmt::format("message body is too big (limit {} bytes)", mail::kMaxBody));
    request.body = text_field(L, "body").value_or("");
    lua_pop(L, 1);

    lua_getfield(L, 1, "id");
    if (auto id = text_field(L, "id")) {
        const std::string trimmed(trim_space(*id));
        // A blank id counts as none, leaving request.id unset.
        if (!trimmed.empty()) request.id = trimmed;
    }
    lua_pop(L, 1);
    if (request.id && request.id->find('/') != std::string::npos) refuse(L, "id contains '/'");

    lua_getfield(L, 1, "to");
    switch (lua_type(L, -1)) {
        // No recipients is not an error here; the builder decides, and answers no_recipients when
        // no defaults are set either.
        case LUA_TNIL: break;
        case LUA_TSTRING: append_split(request.to, L); break;
        case LUA_TTABLE: {
            const auto n = static_cast<lua_Integer>(lua_rawlen(L, -1));
            for (lua_Integer i = 1; i <= n; ++i) {
                lua_rawgeti(L, -1, i);
                if (lua_type(L, -1) != LUA_TSTRING) refuse(L, "to must be strings");
                append_split(request.to, L);
                lua_pop(L, 1);
            }
            break;
        }
        default: refuse(L, "to must be a string or a table");
    }
    lua_pop(L, 1);

    lua_getfield(L, 1, "attachment");
    if (!lua_isnil(L, -1)) {
        if (!lua_istable(L, -1)) refuse(L, "attachment must be a table");
        mail::MailAttachment a;
        lua_getfield(L, -1, "name");
        a.name = text_field(L, "attachment name").value_or("");
        lua_pop(L, 1);
        lua_getfield(L, -1, "content");
        if (lua_type(L, -1) != LUA_TSTRING) refuse(L, "attachment content must be a string");
        std::size_t n = 0;
        const char* content = lua_tolstring(L, -1, &n);
        if (n > mail::kMaxAttachment)
            refuse(L, fmt::format("attachment is too big (limit {} bytes)", mail::kMaxAttachment));
        // Copied by length, which keeps NUL bytes, and before the pop, after which Lua may free
        // the string.
        a.content.assign(content, n);
        lua_pop(L, 1);
        lua_getfield(L, -1, "contentType");
        if (auto type = text_field(L, "attachment type")) a.content_type = std::move(*type);
        lua_pop(L, 1);
        request.attachment = std::move(a);
    }
    lua_pop(L, 1);

    auto permit = mail::mail_send_gate().try_acquire();
    if (!permit) {
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "busy");
        lua_pushliteral(L, "too many emails are being sent right now");
        return 3;
    }
    auto built = mail::build_mail_message(request);
    if (!built) {
        permit->release();
        // Only bad_request raises, as for an invalid address; others, such as not_configured, are
        // returned.
        if (built.error().code == "bad_request") refuse(L, built.error().message);
        lua_pushboolean(L, 0);
        lua_pushstring(L, built.error().code.c_str());
        lua_pushstring(L, built.error().message.c_str());
        return 3;
    }
    // Asked last, so a request refused as busy or by the builder does not reach the hourly count.
    if (!mail::mail_hour_window().try_accept(mail::MailHourWindow::Clock::now())) {
        permit->release();
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "rate_limited");
        lua_pushstring(L, fmt::format("email limit reached ({} per hour)", mail::MailHourWindow::kLimit).c_str());
        return 3;
    }
    // The permit moves into the task, so it is not released here; true means handed over, not
    // delivered.
    mail::mail_send_task(std::move(*permit), std::move(request.id), std::move(*built), std::move(request.subject));
    lua_pushboolean(L, 1);
    lua_pushnil(L);
    lua_pushnil(L);
    return 3;
}

}  // namespace tavik::rules
