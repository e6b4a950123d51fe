#include "update/server.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/sys_path.hpp"
#include "common/text.hpp"
#include "curl_support/curl_support.hpp"
#include "foundation/ascii.hpp"
#include "update/status.hpp"

namespace tavik::update {

std::string decode_answer(std::string_view bytes, std::string_view content_type) {
    const std::string lower = ascii_lower(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) return utf8_lossy(bytes);
    std::string_view charset = std::string_view(lower).substr(at + 8);
    charset = charset.substr(0, charset.find(';'));
    while (!charset.empty() && (charset.back() == ' ' || charset.back() == '"')) charset.remove_suffix(1);
    while (!charset.empty() && charset.front() == '"') charset.remove_prefix(1);
    if (charset != "iso-8859-1" && charset != "latin1" && charset != "us-ascii") return utf8_lossy(bytes);
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string device_id_from(std::string_view address) {
    std::string id;
    for (char c : address) {
        if (c >= '0' && c <= '9') id.push_back(c);
        else if (c >= 'a' && c <= 'f') id.push_back(c);
        else if (c >= 'A' && c <= 'F') id.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return id;
}

nlohmann::json check_request(const std::string& distro, const std::string& version, const std::string& app_version) {
    nlohmann::json request{{"distro", distro}, {"version", version}, {"appVersion", app_version}};
    std::string kernel = read_trimmed_file("/proc/sys/kernel/osrelease");
    if (!kernel.empty()) request["kernel"] = kernel;
    std::string id = device_id_from(read_trimmed_file("/sys/class/net/eth0/address"));
    if (!id.empty()) request["deviceId"] = id;
    return request;
}

std::string join_url(std::string_view server, std::string_view path) {
    while (server.ends_with('/')) server.remove_suffix(1);
    return std::string(server) + std::string(path);
}

bool same_origin(const std::string& url, const std::string& server) {
    CurlUrl a(curl_url()), b(curl_url());
    if (!a || !b) return false;
    if (curl_url_set(a.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    if (curl_url_set(b.get(), CURLUPART_URL, server.c_str(), 0) != CURLUE_OK) return false;
    if (curl_url_part(a.get(), CURLUPART_SCHEME, 0) != curl_url_part(b.get(), CURLUPART_SCHEME, 0)) return false;
    if (curl_url_part(a.get(), CURLUPART_HOST, 0) != curl_url_part(b.get(), CURLUPART_HOST, 0)) return false;
    return curl_url_part(a.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
           curl_url_part(b.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}


Result<SmallAnswer, FetchError> fetch_small(const std::string& url, const std::optional<std::string>& json_body,
                                            long timeout_secs) {
    curl_global();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Err{FetchError{FetchFailure::NoAnswer, "cannot create http client: out of memory"}};
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {0};
    SmallAnswer answer;
    BoundedBody body(kMaxAnswerBytes);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_secs);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle_path().c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    body.attach(c);
    curl_slist* headers = nullptr;
    if (json_body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.content_type = type;
    if (rc != CURLE_OK) {
        std::string why = error[0] ? error : curl_easy_strerror(rc);
        // Once a status line arrived the server did answer: what failed is its body.
        if (answer.status == 0) return Err{FetchError{FetchFailure::NoAnswer, why}};
        if (answer.status >= 200 && answer.status <= 299) {
            if (body.over()) why = fmt::format("the answer is larger than {} bytes", kMaxAnswerBytes);
            return Err{FetchError{FetchFailure::BodyUnreadable, why}};
        }
    }
    answer.body = body.take();
    return answer;
}

Result<CheckOutcome> update_check(const std::string& update_url, const std::string& app_version) {
    std::string distro = read_distro();
    std::string version = read_trimmed_file("/VERSION");
    auto server = update_server_for_distro(distro, update_url);
    if (!server) return Err{no_server_text(distro)};
    nlohmann::json request = check_request(distro, version, app_version);
    update_status_checking();
    auto fail = [](std::string text) -> Result<CheckOutcome> {
        update_status_failed(text);
        return Err{std::move(text)};
    };
    std::string url = join_url(*server, "/check");
    console_out(fmt::format("[update] POST {} (distro={}, version={})\n", url, distro, version));
    auto answer = fetch_small(url, request.dump(), 30);
    if (!answer) {
        if (answer.error().kind == FetchFailure::NoAnswer)
            return fail(fmt::format("cannot reach the update server: {}", answer.error().text));
        return fail(fmt::format("cannot read the server's answer: {}", answer.error().text));
    }
    if (answer->status < 200 || answer->status > 299) return fail(fmt::format("update server returned {}", answer->status));
    std::string text = decode_answer(answer->body, answer->content_type);
    auto parsed = json::from_text<CheckResponse>(text);
    if (!parsed) return fail(fmt::format("the server's answer was not understood: {}", parsed.error()));
    size_t count = parsed->updates.size();
    const char* suffix = parsed->current && parsed->current->status == "bad" ? ", running version marked bad" : "";
    console_out(fmt::format("[update] check ok: {} newer version(s){}\n", count, suffix));
    update_status_write({{"state", count > 0 ? "available" : "idle"},
                         {"message", ""},
                         {"checkedVersion", version},
                         {"available", count}});
    return CheckOutcome{std::move(text), std::move(*parsed)};
}

}  // namespace tavik::update
