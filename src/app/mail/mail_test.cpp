/*
 * Takes mail through its stages: splitting and checking addresses, reading settings, building the
 * MIME text, sending with retries and recording the outcome. The message tests build with a fixed
 * stamp and read the result back through small parsers for headers, encoded words and line limits,
 * so folding does not get in the way of the comparison. The transport tests use loopback sockets
 * and chosen time limits instead of a real mail server. Most builds are handed their settings
 * directly; the status test starts the store and shows that settings written there take effect on
 * the next build.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <statra/store.hpp>

#include "foundation/base64.hpp"
#include "loggers/logger.hpp"
#include "mail/message.hpp"
#include "mail/sending.hpp"
#include "mail/transport.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/loopback.hpp"
#include "user/codec.hpp"

using namespace tavik;
using namespace tavik::mail;
using statra::Value;

namespace {

// A fixed stamp makes the date, id and boundary predictable. The boundary starts with "=_", the
// pair that makes the builder encode a body holding it, and the date is the one the DateForm test
// gets from 1797431530.
const MimeStamp kStamp{"Wed, 16 Dec 2026 14:32:10 +0000", "<1.abc@example.com>", "=_tavik_0123456789abcdef"};

// Settings that are accepted as they stand. Keys in extra are added or replace these, so a case
// can spoil one setting and keep the rest valid.
Value conf(Value extra = Value::object()) {
    Value c = {{"server", "mail.example.com"}, {"from", "box@example.com"}};
    c.update(extra);
    return c;
}

// Passing the settings as well as the stamp keeps these builds independent of the store, which
// only MailStatus starts.
Result<PreparedMail, MailError> build(const MailRequest& r, const Value& c = conf()) {
    return build_mail_message(r, c, &kStamp);
}

MailRequest request(std::vector<std::string> to = {"a@example.com"}) {
    MailRequest r;
    r.to = std::move(to);
    r.subject = "Hello";
    r.body = "Body";
    return r;
}

// The header block of a message with folded lines joined (RFC 5322 unfolding).
std::map<std::string, std::string> headers_of(std::string_view msg) {
    std::map<std::string, std::string> out;
    // Without a blank line find gives npos, and substr then takes the whole text as headers.
    const std::string_view head = msg.substr(0, msg.find("\r\n\r\n"));
    std::string last;
    std::size_t pos = 0;
    while (pos <= head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        // A folded line keeps its leading blank and loses only the CRLF, so "multipart/mixed;" and
        // " boundary=..." join with one space between them. This must be tested before the colon,
        // since a continuation may hold ": " too.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) out[last] += std::string(line);
        else if (auto colon = line.find(": "); colon != std::string_view::npos) {
            last = std::string(line.substr(0, colon));
            // Assignment, not appending: if a header name came twice, the later value would
            // replace the earlier one.
            out[last] = std::string(line.substr(colon + 2));
        }
        // On the last line end is head.size(), so pos moves past it and the loop stops.
        pos = end + 2;
    }
    return out;
}

// Decodes every "=?utf-8?B?...?=" word of a header value (white space between
// two words dropped, as RFC 2047 says).
std::string decode_words(std::string_view v) {
    std::string out;
    while (!v.empty()) {
        if (v.substr(0, 10) == "=?utf-8?B?") {
            const std::size_t end = v.find("?=", 10);
            out += *base64_decode(v.substr(10, end - 10));
            v.remove_prefix(end + 2);
            while (!v.empty() && v[0] == ' ' && v.substr(1, 2) == "=?") v.remove_prefix(1);
        } else {
            out += v[0];
            v.remove_prefix(1);
        }
    }
    return out;
}

// Splits at CRLF only, so a CR or LF standing alone ends up inside a line and fails the character
// check. A failed ASSERT leaves just this helper; the calling test goes on.
void expect_7bit_lines(const std::string& msg) {
    std::size_t pos = 0;
    while (pos < msg.size()) {
        const std::size_t end = msg.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "message does not end with CRLF";
        const std::string_view line(msg.data() + pos, end - pos);
        // 998 characters, not counting the CRLF, is the limit that RFC 5322 sets for a line.
        EXPECT_LE(line.size(), 998u);
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            ASSERT_TRUE(u < 0x80 && c != '\r' && c != '\n' && c != '\0') << line;
        }
        pos = end + 2;
    }
}

}  // namespace

TEST(MailRecipients, SplitsAndTrims) {
    // Each separator ends a piece and blank pieces are dropped, so runs of separators and ones at
    // either end give no empty recipients.
    EXPECT_EQ(split_recipients(" ,; a@b.c ;, "), std::vector<std::string>{"a@b.c"});
    EXPECT_EQ(split_recipients(",;, ;"), std::vector<std::string>{});
    // The last address is followed by U+3000, the ideographic space: trimming covers more than
    // ASCII blanks.
    EXPECT_EQ(split_recipients("a@x.y;b@x.y, c@x.y\u3000"), (std::vector<std::string>{"a@x.y", "b@x.y", "c@x.y"}));
}

TEST(MailAddress, StrictCheck) {
    // An address literal in brackets has to parse as IPv4, and a domain of one label such as "b"
    // is enough.
    for (const char* ok : {"a@b", "first.last+tag@example.co.uk", "x_y@[192.168.1.2]", "o'neil@ex-ample.com"})
        EXPECT_TRUE(valid_address(ok)) << ok;
    for (const char* bad : {"", "nobody", "@example.com", "a@", "a@b@", "a b@c.d", "a@c.d\r\nRCPT TO:<x@y>",
                            "<a@b.c>", "Name <a@b.c>", ".a@b.c", "a..b@c.d", "a@-c.d", "a@c..d", "a@[1.2.3]",
                            "\xc3\xa4@b.c", "a@b.c,d@e.f"})
        EXPECT_FALSE(valid_address(bad)) << bad;
    // The user part may have 64 characters; this one is a single character over.
    EXPECT_FALSE(valid_address(std::string(65, 'a') + "@b.c"));
}

TEST(MailSettings, ReadsAndRefuses) {
    struct Case {
        Value conf;
        std::string message;  // empty: accepted
        std::uint16_t port = 0;
    };
    // The cases show three rules. Security names are trimmed but case-sensitive, so " tls " passes
    // and "STARTTLS" does not. Without a port the security setting picks it: 465 for tls, 25 for
    // none and 587 otherwise, with a null port and an empty security counting as not given. A port
    // of -1, 25.0 or "25" is refused as no number, while 0 and 70000 get as far as the range
    // check.
    const Case cases[] = {
        {Value(), "email is not set up"},
        {{{"server", 5}, {"from", "a@b.c"}}, "email is not set up"},
        {{{"server", " "}, {"from", "a@b.c"}}, "email is not set up"},
        {{{"server", "s"}}, "sender address is missing"},
        {conf({{"security", "STARTTLS"}}), "unknown security setting: STARTTLS"},
        {conf({{"security", " tls "}}), "", 465},
        {conf({{"security", "none"}}), "", 25},
        {conf(), "", 587},
        {conf({{"port", nullptr}, {"security", ""}}), "", 587},
        {conf({{"port", "25"}}), "port must be a number"},
        {conf({{"port", 25.0}}), "port must be a number"},
        {conf({{"port", -1}}), "port must be a number"},
        {conf({{"port", 0}}), "port must be between 1 and 65535"},
        {conf({{"port", 70000}}), "port must be between 1 and 65535"},
        {conf({{"port", 2525u}}), "", 2525},
    };
    for (const auto& c : cases) {
        auto s = read_mail_settings(c.conf);
        if (c.message.empty()) {
            ASSERT_TRUE(s) << c.conf.dump();
            EXPECT_EQ(s->port, c.port) << c.conf.dump();
        } else {
            ASSERT_FALSE(s) << c.conf.dump();
            EXPECT_EQ(s.error().code, "not_configured");
            EXPECT_EQ(s.error().message, c.message);
        }
    }
    // User name and sender name are trimmed, but the password keeps its blanks, because they may
    // be part of it.
    auto s = read_mail_settings(conf({{"username", " u "}, {"password", " p "}, {"fromName", " N "}, {"to", "x@y.z; w@y.z"}}));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->username, "u");
    EXPECT_EQ(s->password, " p ");
    EXPECT_EQ(s->from_name, "N");
    EXPECT_EQ(s->to, (std::vector<std::string>{"x@y.z", "w@y.z"}));
}

TEST(MailBuild, RefusalsInOrder) {
    // Joins code and message, so that one comparison pins both down and a build that succeeds
    // reads "ok".
    auto code_msg = [](const Result<PreparedMail, MailError>& r) {
        return r ? std::string("ok") : r.error().code + ": " + r.error().message;
    };
    MailRequest r = request({});
    EXPECT_EQ(code_msg(build(r)), "no_recipients: no recipient given and no default recipients are set");
    r = request();
    // Three faults at once: blank subject, oversized body, bad recipient. Each step below mends
    // the fault just reported, and the next message shows which check follows.
    r.subject = " \t";
    r.body = std::string(kMaxBody + 1, 'x');
    r.to = {"bad"};
    EXPECT_EQ(code_msg(build(r)), "bad_request: subject is missing");
    r.subject = "s";
    EXPECT_EQ(code_msg(build(r)), "bad_request: message body is too big (limit 65536 bytes)");
    // Exactly 65536 bytes is still accepted. The recipient is still "bad" here, so the answer
    // shows that the sender is checked before the recipients.
    r.body = std::string(kMaxBody, 'x');
    EXPECT_EQ(code_msg(build(r, conf({{"from", "nobody"}}))), "bad_request: sender address is not valid: nobody");
    // One bad address refuses the whole mail, even beside a good one, and the message names it.
    r.to = {"a@b.c", "bad"};
    EXPECT_EQ(code_msg(build(r)), "bad_request: recipient address is not valid: bad");
    r.to = {"a@b.c"};
    EXPECT_EQ(code_msg(build(r)), "ok");
    EXPECT_EQ(code_msg(build(r, conf({{"fromName", "Box\r\nBcc: x@y.z"}}))),
              "bad_request: sender name must not contain line breaks");
    // Written out unchanged, this subject would end its own line and add a Bcc header to the
    // message.
    r.subject = "Hi\r\nBcc: victim@example.com";
    EXPECT_EQ(code_msg(build(r)), "bad_request: subject must not contain line breaks");
    r.subject = "s";
    r.attachment = MailAttachment{" ", "x", "text/plain"};
    EXPECT_EQ(code_msg(build(r)), "bad_request: attachment needs a file name");
    r.attachment = MailAttachment{"a\nb", "x", "text/plain"};
    EXPECT_EQ(code_msg(build(r)), "bad_request: attachment file name must not contain line breaks");
    // 0x9d is a UTF-8 continuation byte, so a name made only of these has no lead byte and is not
    // valid.
    r.attachment = MailAttachment{std::string(400, '\x9d'), "x", "text/plain"};
    EXPECT_EQ(code_msg(build(r)), "bad_request: attachment file name is not valid UTF-8");
    r.attachment = MailAttachment{"a", std::string(kMaxAttachment + 1, 'x'), "text/plain"};
    EXPECT_EQ(code_msg(build(r)), "bad_request: attachment is too big (limit 262144 bytes)");
    // Shrinks the content by one byte to exactly 262144, the largest size accepted.
    r.attachment->content.resize(kMaxAttachment);
    EXPECT_EQ(code_msg(build(r)), "ok");
    // Each type breaks the grammar at another place: no slash, nothing after it, nothing before
    // it, a parameter without '=', a blank inside a token, and a CR where only a blank or ';' may
    // follow.
    for (const char* t : {"text", "text/", "/plain", "text/plain; x", "te xt/plain", "text/plain\r\nX: y"}) {
        r.attachment->content_type = t;
        EXPECT_EQ(code_msg(build(r)), std::string("bad_request: attachment type is not valid: ") + t);
    }
    r.attachment->content_type = "text/csv; charset=\"utf-8\"";
    EXPECT_EQ(code_msg(build(r)), "ok");
    // The request's recipients replace the defaults; without them the defaults serve.
    auto with_defaults = conf({{"to", "d1@x.y;d2@x.y"}});
    EXPECT_EQ(build(request({"q@x.y"}), with_defaults)->recipients, std::vector<std::string>{"q@x.y"});
    EXPECT_EQ(build(request({}), with_defaults)->recipients, (std::vector<std::string>{"d1@x.y", "d2@x.y"}));
}

TEST(MailMime, PlainAsciiMessage) {
    MailRequest r = request({"a@example.com", "b@example.com"});
    // Mixes a bare LF with a CRLF, and adds a line holding only a dot, which SMTP treats specially
    // while sending.
    r.body = "line one\nline two\r\n.\n";
    auto m = build(r, conf({{"fromName", "The \"Box\""}}));
    ASSERT_TRUE(m);
    const std::string& msg = m->message;
    expect_7bit_lines(msg);
    auto h = headers_of(msg);
    // Quotes inside the name are escaped with a backslash. The address is folded onto the next
    // line, and unfolding leaves the single blank before '<'.
    EXPECT_EQ(h["From"], "\"The \\\"Box\\\"\" <box@example.com>");
    EXPECT_EQ(h["To"], "a@example.com, b@example.com");
    EXPECT_EQ(h["Subject"], "Hello");
    EXPECT_EQ(h["Date"], kStamp.date);
    EXPECT_EQ(h["Message-ID"], kStamp.message_id);
    EXPECT_EQ(h["MIME-Version"], "1.0");
    EXPECT_EQ(h["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(h["Content-Transfer-Encoding"], "7bit");
    // Both kinds of line break come out as CRLF. The body already ends with one, so no further
    // line end is added, and the dot is not doubled at this stage.
    EXPECT_EQ(msg.substr(msg.find("\r\n\r\n") + 4), "line one\r\nline two\r\n.\r\n");
}

TEST(MailMime, EncodedWordsAndQuotedPrintable) {
    MailRequest r = request();
    // The subject is 102 bytes long, so it is cut into encoded words of 39, 39 and 24 bytes. A
    // full word is 64 characters, and with "Subject: " before it the first line has 73.
    r.subject = "Zählerstand \xe2\x82\xac " + std::string(80, 'x') + " Ende";
    // Each part needs its own treatment: "=" becomes "=3D", the space at the line end becomes
    // "=20", and the 200 letters are broken by soft line breaks after 75 and 150.
    r.body = "Grüße\nline with = sign and trailing space \n" + std::string(200, 'y');
    auto m = build(r, conf({{"fromName", "Gebäude 7"}}));
    ASSERT_TRUE(m);
    expect_7bit_lines(m->message);
    auto h = headers_of(m->message);
    EXPECT_EQ(decode_words(h["Subject"]), r.subject);
    EXPECT_EQ(decode_words(h["From"]), "Gebäude 7 <box@example.com>");
    EXPECT_EQ(h["Content-Transfer-Encoding"], "quoted-printable");
    // Every header line stays within the recommended length.
    const std::string head = m->message.substr(0, m->message.find("\r\n\r\n"));
    // Measures the raw folded lines, since headers_of would join them and hide their length.
    for (std::size_t pos = 0, end; pos < head.size(); pos = end + 2) {
        end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        EXPECT_LE(end - pos, 78u) << head.substr(pos, end - pos);
    }
    // Quoted-printable: decode and compare (line ends become CRLF).
    std::string body = m->message.substr(m->message.find("\r\n\r\n") + 4), decoded;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // "=" before CRLF is a soft line break and adds nothing. Moving i by two, plus the loop's
        // own step, skips all three characters.
        if (body[i] == '=' && body.compare(i + 1, 2, "\r\n") == 0) i += 2;
        else if (body[i] == '=') {
            decoded += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else decoded += body[i];
    }
    // The body has no line break at its end, so the last CRLF is the one the builder adds.
    EXPECT_EQ(decoded, "Grüße\r\nline with = sign and trailing space \r\n" + std::string(200, 'y') + "\r\n");
}

TEST(MailMime, AttachmentRoundTrip) {
    MailRequest r = request();
    std::string bytes;
    // As 7 is odd, the first 256 steps already reach every byte value, among them NUL, CR and LF,
    // which must not appear raw in the message.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
    for (const char* name : {"report.csv", "Zählerstände März.csv", "a\"b.bin"}) {
        // The leading blanks are trimmed from the name: none of the expected values below has
        // them.
        r.attachment = MailAttachment{std::string("  ") + name, bytes, "text/csv"};
        auto m = build(r);
        ASSERT_TRUE(m) << m.error().message;
        const std::string& msg = m->message;
        expect_7bit_lines(msg);
        EXPECT_EQ(headers_of(msg)["Content-Type"], "multipart/mixed; boundary=\"" + kStamp.boundary + "\"");
        const std::string sep = "--" + kStamp.boundary;
        // The first delimiter opens the text part and the second opens the attachment. Searching
        // with the CRLF leaves out the closing one, which goes on with "--".
        const std::size_t second = msg.find(sep + "\r\n", msg.find(sep + "\r\n") + 1);
        ASSERT_NE(second, std::string::npos);
        const std::size_t end = msg.find(sep + "--\r\n");
        ASSERT_NE(end, std::string::npos);
        // Starts after the delimiter and its CRLF and ends at the closing delimiter, so the part
        // still holds the line end of the last base64 line.
        const std::string part = msg.substr(second + sep.size() + 2, end - second - sep.size() - 2);
        auto ph = headers_of(part);
        EXPECT_EQ(ph["Content-Type"], "text/csv");
        EXPECT_EQ(ph["Content-Transfer-Encoding"], "base64");
        std::string b64 = part.substr(part.find("\r\n\r\n") + 4);
        // The base64 text is broken into lines of 76 characters, so the line ends have to go
        // before decoding.
        std::erase(b64, '\r');
        std::erase(b64, '\n');
        EXPECT_EQ(*base64_decode(b64), bytes);
        // The file name: quoted when plain, RFC 2231 percent-encoding otherwise.
        const std::string disp = ph["Content-Disposition"];
        // The name with umlauts takes 45 characters including "utf-8''", within one segment of 60,
        // so the parameter carries no number.
        if (std::string_view(name) == "report.csv") EXPECT_EQ(disp, "attachment; filename=\"report.csv\"");
        else if (std::string_view(name) == "a\"b.bin") EXPECT_EQ(disp, "attachment; filename=\"a\\\"b.bin\"");
        else EXPECT_EQ(disp, "attachment; filename*=utf-8''Z%C3%A4hlerst%C3%A4nde%20M%C3%A4rz.csv");
    }
}

TEST(MailMime, LongFileNameContinues) {
    MailRequest r = request();
    r.attachment = MailAttachment{std::string(30, '\xc3') + std::string(30, '\xa4'), "x", "application/pdf"};
    // Thirty whole two-byte characters take the place of the bytes above, which hold all the lead
    // bytes first and so are not UTF-8.
    r.attachment->name.clear();
    for (int i = 0; i < 30; ++i) r.attachment->name += "\xc3\xa4";
    auto m = build(r);
    ASSERT_TRUE(m);
    expect_7bit_lines(m->message);
    // Each character takes six characters as "%C3%A4". Segment 0 also carries "utf-8''" and holds
    // nine of them, the next two hold ten each and the last holds one. A segment breaks before a
    // lead byte, so each begins with a complete character.
    EXPECT_NE(m->message.find("filename*0*=utf-8''%C3%A4"), std::string::npos);
    EXPECT_NE(m->message.find("filename*1*=%C3%A4"), std::string::npos);
}

// Bytes that are no UTF-8 (the builder refuses such a name before) still
// give segments of bounded lines.
TEST(MailMime, FileNameSegmentsStayShortWhateverTheBytes) {
    // A continuation byte may run past the 60 characters of a segment, but only up to 69. Without
    // that second limit the run of 2000 bytes would stay in one line of over 6000 characters.
    for (const std::string& name : {std::string(400, '\x9d'), "\xc3" + std::string(2000, '\xa4'),
                                   std::string(100, 'a') + std::string(300, '\xbf')}) {
        MimeFields fields{"box@example.com", "", {"a@b.c"}, "s", "body", MailAttachment{name, "x", "text/plain"}};
        // Calls the writer directly, because it does not check names for UTF-8 as the builder
        // does.
        auto text = write_mime(fields, kStamp);
        ASSERT_TRUE(text);
        expect_7bit_lines(*text);
    }
}

TEST(MailMime, BoundaryNeverInBody) {
    MailRequest r = request();
    // The body imitates the closing delimiter. Holding "=_" it is written as quoted-printable, so
    // the line becomes "--=3D_tavik_..." and no longer matches.
    r.body = "--" + kStamp.boundary + "--\n";
    r.attachment = MailAttachment{"a.txt", "x", "text/plain"};
    auto m = build(r);
    ASSERT_TRUE(m);
    const std::string sep = "--" + kStamp.boundary;
    std::size_t count = 0;
    for (std::size_t p = m->message.find(sep); p != std::string::npos; p = m->message.find(sep, p + 1)) ++count;
    // One delimiter opens the text, one opens the attachment and one closes the message. A fourth
    // would come from the body.
    EXPECT_EQ(count, 3u);
}

TEST(MailMime, DateForm) {
    EXPECT_EQ(rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(rfc5322_date(1797431530), "Wed, 16 Dec 2026 14:32:10 +0000");
}

TEST(MailTransport, AttemptsAndPauses) {
    const MailTimings t{std::chrono::milliseconds(30000), std::chrono::milliseconds(5000), std::chrono::milliseconds(30000)};
    // The first argument is the attempt just made, counted from 0, and the second is how many are
    // allowed. With three allowed there are pauses after attempts 0 and 1, and none after the
    // last.
    EXPECT_EQ(retry_pause(0, 3, false, t), std::chrono::milliseconds(5000));
    EXPECT_EQ(retry_pause(1, 3, false, t), std::chrono::milliseconds(30000));
    EXPECT_EQ(retry_pause(2, 3, false, t), std::nullopt);
    EXPECT_EQ(retry_pause(1, 9, false, t), std::chrono::milliseconds(30000));
    // Allowing nine attempts changes nothing here: after the third there is no further pause.
    EXPECT_EQ(retry_pause(2, 9, false, t), std::nullopt);
    // With the third argument true there is no retry, although two attempts remain.
    EXPECT_EQ(retry_pause(0, 3, true, t), std::nullopt);
    EXPECT_EQ(retry_pause(0, 1, false, t), std::nullopt);
    EXPECT_EQ(retry_pause(0, 0, false, t), std::nullopt);
}

TEST(MailHourWindow, SixtyPerRollingHour) {
    MailHourWindow w;
    const auto t0 = MailHourWindow::Clock::time_point{} + std::chrono::hours(10);
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(w.try_accept(t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(w.try_accept(t0 + std::chrono::seconds(100)));
    // The first mail is now 3599 s old and still counts.
    EXPECT_FALSE(w.try_accept(t0 + std::chrono::seconds(3599)));
    // The oldest leaves exactly 3600 s after it came.
    EXPECT_TRUE(w.try_accept(t0 + std::chrono::seconds(3600)));
    // The mail just accepted took the only free place; the next oldest came one second after t0
    // and still counts. Refused tries take no place, or the one before would have failed too.
    EXPECT_FALSE(w.try_accept(t0 + std::chrono::seconds(3600)));
}

TEST(MailPermits, FourAtATime) {
    auto& gate = mail_send_gate();
    std::vector<PermitGate::Permit> held;
    // Each permit is moved into held and keeps its place until it is destroyed.
    for (int i = 0; i < 4; ++i) held.push_back(*gate.try_acquire());
    EXPECT_FALSE(gate.try_acquire());
    // Destroying one permit frees its place. The other three are freed when held goes out of
    // scope, so the gate is not left full.
    held.pop_back();
    EXPECT_TRUE(gate.try_acquire());
}

// A server that accepts and never says a word: the attempt ends on its time
// limit with the fixed text; a refused connection gives the client's text.
TEST(MailTransport, SilentServerAndClosedPort) {
    // The test never accepts. The kernel completes the connection from the listen backlog, so the
    // client connects and then waits for a greeting.
    test_support::LoopbackSocket server({.backlog = 4});
    MailSettings s;
    s.server = "127.0.0.1";
    s.from = "a@b.c";
    s.port = server.port();
    s.security = MailSecurity::None;
    const MailTimings fast{std::chrono::milliseconds(300), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
    auto r = mail_transport(s, "x\r\n", {"d@e.f"}, 1, fast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the mail server did not answer in time");
    // With the listener closed, nothing answers on the port and the connection is refused at once.
    server.close();
    r = mail_transport(s, "x\r\n", {"d@e.f"}, 1, fast);
    ASSERT_FALSE(r);
    // Only the start is compared, as the rest of the text comes from the mail client.
    EXPECT_EQ(r.error().rfind("Connection error", 0), 0u) << r.error();

    // The worker: three attempts on a closed port, then one answer.
    auto runtime = make_mail_runtime(fast);
    std::promise<SendResult> done;
    const auto start = std::chrono::steady_clock::now();
    // The promise takes a single value, so the callback must run once for the whole delivery and
    // not once per attempt.
    runtime->deliver(s, "x\r\n", {"d@e.f"}, 3, [&](SendResult res) { done.set_value(std::move(res)); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(f.get());
    // Three attempts have two pauses of 10 ms between them, so anything faster would mean that a
    // retry or a pause was left out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    s.server.clear();
    EXPECT_EQ(mail_transport(s, "x", {"d@e.f"}, 1, fast).error(), "email is not set up");
    // A server text that cannot name a host gives no attempt at all.
    for (const char* bad : {"mail host", "a/b", "x@y", "h:25"}) {
        s.server = bad;
        auto r2 = mail_transport(s, "x", {"d@e.f"}, 3, fast);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().rfind("could not set up the connection: ", 0), 0u) << bad << ": " << r2.error();
    }
}

// A runtime that goes away while an attempt waits on a silent server ends
// that attempt at once and still answers the delivery.
TEST(MailTransport, RuntimeEndsAttemptsInFlight) {
    test_support::LoopbackSocket server({.backlog = 4});
    const int fd = server.fd();
    MailSettings s;
    s.server = "127.0.0.1";
    s.from = "a@b.c";
    s.port = server.port();
    s.security = MailSecurity::None;
    // At 60 s, no limit or pause can run out within the 3 s allowed below; only the shutdown can
    // end the attempt in time.
    auto runtime = make_mail_runtime(MailTimings{std::chrono::seconds(60), std::chrono::seconds(60),
                                                 std::chrono::seconds(60)});
    std::promise<SendResult> done;
    runtime->deliver(s, "x\r\n", {"d@e.f"}, 3, [&](SendResult res) { done.set_value(std::move(res)); });
    // Once its connection has come, the attempt waits for a greeting that never comes.
    pollfd pending{fd, POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting. Waiting for that makes
    // sure the attempt is under way before the runtime goes.
    ASSERT_EQ(::poll(&pending, 1, 10000), 1);
    // The accepted socket stays open and silent until the checks are done, so the attempt cannot
    // end because its peer hung up.
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    const auto start = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    auto f = done.get_future();
    // A wait of zero seconds: the answer must already be there when reset returns, not come some
    // time later.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(f.get().error(), "transport has been shut down");
    ::close(peer);
    server.close();
}

TEST(MailStatus, CountersAndResults) {
    auto& capture = test_support::LogCapture::get();
    // The capture is shared, so records left by earlier tests have to go before the count below.
    capture.clear();
    ASSERT_TRUE(statra::start(Value::object(), {[](std::string_view) {}, {}}));
    // With an id the outcome is also kept under "result", where later mails do not replace it;
    // without one it shows only in "last" and the counters.
    mail_status_update(std::string("m1"), {"a@b.c", "d@e.f"}, " Sub ", SendResult{});
    mail_status_update(std::nullopt, {"a@b.c"}, "Tw\xffo", SendResult{});
    // The byte 0xff is never valid in UTF-8 and is stored as U+FFFD, so the status stays valid
    // text.
    EXPECT_EQ((*statra::store_get(kStatusPath))["last"]["subject"], "Tw\xef\xbf\xbdo");
    mail_status_update(std::nullopt, {"a@b.c", "d@e.f"}, "Three", err("permanent error (550): no"));
    log_mail_failure({"a@b.c", "d@e.f"}, err("permanent error (550): no"));
    // A successful result logs nothing, which is why a single record is expected below.
    log_mail_failure({"a@b.c"}, SendResult{});
    auto st = *statra::store_get(kStatusPath);
    EXPECT_EQ(st["sent"], 2);
    EXPECT_EQ(st["failed"], 1);
    EXPECT_EQ(st["last"]["ok"], false);
    // The status joins recipients with a comma and a blank, the log detail with a comma alone.
    EXPECT_EQ(st["last"]["to"], "a@b.c, d@e.f");
    EXPECT_EQ(st["last"]["subject"], "Three");
    EXPECT_EQ(st["last"]["error"], "permanent error (550): no");
    EXPECT_EQ(st["result"]["m1"]["subject"], " Sub ");
    EXPECT_EQ(st["result"]["m1"]["ok"], true);
    const auto logged = capture.take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].source, LogSource::Mail);
    EXPECT_EQ(logged[0].message, "Could not send email");
    EXPECT_EQ(logged[0].detail, "to=a@b.c,d@e.f err=permanent error (550): no");
    // Settings are read from the model for every build.
    EXPECT_EQ(build_mail_message(request()).error().message, "email is not set up");
    // Until this write the build fails for want of settings; afterwards the same call succeeds
    // without a restart.
    ASSERT_TRUE(statra::store_set(kConfPath, conf(), false, statra::ChangeOrigin::rest()));
    EXPECT_TRUE(build_mail_message(request()));
}
