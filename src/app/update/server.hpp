#pragma once
// The update server: its answer records, the check, the release record of a
// named version, and the one HTTP client setup every request of the chain uses
// (libcurl, HTTP and HTTPS only, no redirections, the system's roots).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/record.hpp"

namespace tavik::update {

struct Update {
    std::string version;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string released;
    std::string changelog;
};

struct CurrentStatus {
    std::string status;
    std::string message;
    std::optional<std::string> update_to;
};

struct CheckResponse {
    std::vector<Update> updates;
    std::optional<CurrentStatus> current;
};

constexpr auto json_record(const Update*) {
    namespace j = json;
    return j::record("Update", j::field<&Update::version>("version"), j::field<&Update::url>("url"),
                     j::field<&Update::size>("size"), j::field<&Update::sha256>("sha256"),
                     j::field<&Update::released>("released", j::kDefault),
                     j::field<&Update::changelog>("changelog", j::kDefault));
}
constexpr auto json_record(const CurrentStatus*) {
    namespace j = json;
    return j::record("CurrentStatus", j::field<&CurrentStatus::status>("status"),
                     j::field<&CurrentStatus::message>("message", j::kDefault),
                     j::field<&CurrentStatus::update_to>("updateTo"));
}
constexpr auto json_record(const CheckResponse*) {
    namespace j = json;
    return j::record("CheckResponse", j::field<&CheckResponse::updates>("updates", j::kDefault),
                     j::field<&CheckResponse::current>("current"));
}

struct CheckOutcome {
    std::string text;  // the server's answer as received (UTF-8, bad sequences replaced)
    CheckResponse response;
};

// The check request describing this controller and app_version, the running
// program's (keys sorted as a generic value).
nlohmann::json check_request(const std::string& distro, const std::string& version, const std::string& app_version);
// Hexadecimal digits of a hardware address, lower case ("00:1A:.." -> "001a..").
std::string device_id_from(std::string_view address);
// server without its trailing "/" characters, followed by path.
std::string join_url(std::string_view server, std::string_view path);
// True when url has the server's scheme, host and port (default port of the
// scheme when none is written).
bool same_origin(const std::string& url, const std::string& server);

// One HTTP exchange with an in-memory answer (the check and the release record).
// Both carry a few records; an answer past this many bytes is not read on.
inline constexpr std::size_t kMaxAnswerBytes = 65536;
struct SmallAnswer {
    long status = 0;
    std::string body;
    std::string content_type;
};
enum class FetchFailure { NoAnswer, BodyUnreadable };
struct FetchError {
    FetchFailure kind;
    std::string text;
};
// POST when body is set (content type "application/json"), else GET; a limit
// of timeout_secs on the whole exchange. A body over kMaxAnswerBytes is a
// body that cannot be read.
Result<SmallAnswer, FetchError> fetch_small(const std::string& url, const std::optional<std::string>& json_body,
                                            long timeout_secs);

// Asks the server which versions it offers for app_version, the running
// program's, writing the status record.
Result<CheckOutcome> update_check(const std::string& update_url, const std::string& app_version);

// Answer bytes as text by the charset of the content type: Latin-1 (and
// US-ASCII) mapped to UTF-8, everything else read as UTF-8 as above.
std::string decode_answer(std::string_view bytes, std::string_view content_type);

}  // namespace tavik::update
