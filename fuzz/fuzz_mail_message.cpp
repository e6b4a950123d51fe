// Mail message building from outside text: the fields (sender, display name,
// recipient lists, subject, body, attachment) come from one input split at
// 0x1F. A built message must be 7-bit, CRLF-lined, and hold exactly the
// headers the writer makes, whatever the fields were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/message.hpp"
#include "mail/sending.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::set<std::string_view> kTopHeaders = {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                                "Content-Type", "Content-Transfer-Encoding"};
const std::set<std::string_view> kPartHeaders = {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"};

// Every line of a header block is a known header or a folded continuation.
void check_headers(std::string_view block, const std::set<std::string_view>& allowed) {
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(pos, end - pos);
        if (line.empty() || line[0] != ' ') {
            const std::size_t colon = line.find(": ");
            check(colon != std::string_view::npos && allowed.count(line.substr(0, colon)) == 1);
        }
        pos = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> f;
    std::size_t start = 0;
    while (f.size() < 9) {
        const std::size_t end = in.find('\x1f', start);
        f.emplace_back(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    f.resize(9);

    for (const auto& to : tavik::mail::split_recipients(f[3])) {
        check(!to.empty() && to.find_first_of(",;") == std::string::npos);
        if (tavik::mail::valid_address(to)) check(to.find_first_of("\r\n <>\"\0") == std::string::npos);
    }
    (void)tavik::mail::valid_mime_type(f[7]);

    statra::Value conf = {{"server", "mail.example"}, {"from", f[0]}, {"fromName", f[1]}, {"to", f[2]},
                          {"security", "none"}};
    tavik::mail::MailRequest request;
    request.to = tavik::mail::split_recipients(f[3]);
    request.subject = f[4];
    request.body = f[5];
    if (!f[6].empty() || !f[8].empty()) request.attachment = tavik::mail::MailAttachment{f[6], f[8], f[7]};
    const tavik::mail::MimeStamp stamp{"Wed, 16 Dec 2026 14:32:10 +0000", "<1.a@mail.example>", "=_tavik_fuzz"};
    auto built = tavik::mail::build_mail_message(request, conf, &stamp);
    if (!built) return 0;

    for (const auto& to : built->recipients) check(tavik::mail::valid_address(to));
    const std::string& msg = built->message;
    check(msg.size() >= 2 && msg.compare(msg.size() - 2, 2, "\r\n") == 0);
    std::size_t line = 0;
    for (std::size_t i = 0; i < msg.size(); ++i) {
        const auto c = static_cast<unsigned char>(msg[i]);
        check(c != 0 && c < 0x80);
        if (c == '\r') check(i + 1 < msg.size() && msg[i + 1] == '\n');
        if (c == '\n') {
            check(i > 0 && msg[i - 1] == '\r');
            line = 0;
        } else if (c != '\r') {
            check(++line <= 998);
        }
    }
    const std::size_t head_end = msg.find("\r\n\r\n");
    check(head_end != std::string::npos);
    check_headers(std::string_view(msg).substr(0, head_end), kTopHeaders);
    if (request.attachment) {
        // The two part header blocks follow the delimiter lines.
        const std::string delim = "\r\n--" + stamp.boundary + "\r\n";
        std::size_t count = 0;
        for (std::size_t p = msg.find(delim); p != std::string::npos; p = msg.find(delim, p + 1)) {
            const std::size_t block = p + delim.size();
            const std::size_t block_end = msg.find("\r\n\r\n", block);
            check(block_end != std::string::npos);
            check_headers(std::string_view(msg).substr(block, block_end - block), kPartHeaders);
            ++count;
        }
        // The boundary cannot occur in the encoded parts, so there are exactly two.
        check(count == 2);
        check(msg.find("\r\n--" + stamp.boundary + "--\r\n") != std::string::npos);
    }
    return 0;
}
