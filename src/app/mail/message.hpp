#pragma once
// The mail message as it goes over the wire: recipient lists, the strict
// address check and our own MIME writer. Everything here takes outside text
// (scripts, settings) and is pure, so it can be fuzzed on its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavik::mail {

// Splits at "," and ";", trims each piece (Unicode white space) and drops the
// empty ones. Does not check addresses.
std::vector<std::string> split_recipients(std::string_view text);

// A plain "user@domain": a dot-atom user part of at most 64 bytes and a host
// name (or a bracketed IPv4 literal), 254 bytes at most, ASCII only. Display
// names, comments, quoted user parts and anything with white space or control
// characters are refused, so the text can go into the envelope and the headers
// unchanged.
bool valid_address(std::string_view address);

// "type/subtype" tokens with optional "; name=value" parameters (token or
// quoted-string values), no control characters.
bool valid_mime_type(std::string_view text);

// Whether the text holds a carriage return or a line feed.
bool has_line_break(std::string_view text);

struct MailAttachment {
    std::string name;
    std::string content;
    std::string content_type = "application/octet-stream";
};

// What the writer needs; every text already checked by the caller, the writer
// checks again and refuses rather than write a broken header.
struct MimeFields {
    std::string from;
    std::string from_name;
    std::vector<std::string> to;
    std::string subject;
    std::string body;
    std::optional<MailAttachment> attachment;
};

// The parts of a message that differ between two builds of the same fields.
struct MimeStamp {
    std::string date;        // RFC 5322 date-time
    std::string message_id;  // "<...@...>"
    std::string boundary;    // multipart boundary
};

// A fresh stamp: the current time, a random message id under the domain and a
// random boundary.
MimeStamp fresh_stamp(std::string_view domain);
// RFC 5322 date-time of a UNIX time, in UTC ("Wed, 16 Dec 2026 14:32:10 +0000").
std::string rfc5322_date(long long unix_secs);

// The whole message: headers and body, CRLF line ends, 7-bit only. Refuses
// (with the reason) fields that would break a header.
Result<std::string> write_mime(const MimeFields& fields, const MimeStamp& stamp);

}  // namespace tavik::mail
