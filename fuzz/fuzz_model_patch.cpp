// PATCH "/api/..." as its route runs it: the path made a model pointer, the
// body read as JSON, then the whole patch (nesting and persist checks, the
// merge into the running model, the change list of the audit entry, the
// answer), each time into the same small model. The first byte asks for
// "?force=true" and for the new value in the answer; the path ends at the
// first newline, the body follows.
// Every answer is one the route gives; a write that is applied is told by a
// change list (json_diff) whose entries all lie under the written pointer, and
// a refused one leaves the model as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <statra/store.hpp>

#include "http/json_body.hpp"
#include "model_api/api_path.hpp"
#include "model_api/json_diff.hpp"
#include "model_api/model_api.hpp"
#include "quiet_model.hpp"

using namespace tavik;

namespace {

const nlohmann::json& base() {
    static const nlohmann::json doc = nlohmann::json::parse(R"({
        "io": {"conf": {"debounce": 10, "names": ["a", "b"], "password": "secret"}, "status": {"out1": false}},
        "dashboards": {"conf": {"d1": {"title": "One", "order": 2}}, "status": {"d1": {"cmd": {"x": 1.5}}}},
        "net": {"conf": {"list": [{"a": 1}, {"b": 2}], "empty": {}}},
        "n": 1, "s": "text", "null": null})");
    return doc;
}

// Whether `path` is `pointer` or lies below it.
bool under(const std::string& path, const std::string& pointer) {
    return path == pointer || (path.starts_with(pointer) && (pointer.empty() || path[pointer.size()] == '/'));
}

// A refusal is recorded under "/persist/status" where the operator looks.
nlohmann::json without_status(nlohmann::json doc) {
    if (doc.contains("persist") && doc["persist"].is_object()) doc["persist"].erase("status");
    if (doc.contains("persist") && doc["persist"].empty()) doc.erase("persist");
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::start_quiet_model();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (size > 8192) return -1;
    if (!statra::store_set("", base(), true, statra::ChangeOrigin::system())) std::abort();

    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t eol = rest.find('\n');
    http::Request q;
    q.method = http::Method::Patch;
    q.method_text = "PATCH";
    q.path = std::string(rest.substr(0, eol));
    if (data[0] & 1) q.query = "force=true";
    if (data[0] & 2) q.headers.add("Prefer", "return=representation");
    q.headers.add("Content-Type", "application/json");
    q.body = eol == std::string_view::npos ? std::string() : std::string(rest.substr(eol + 1));

    const auto where = api_pointer_from_path(q.path);
    if (!where) return 0;  // the route answers 400 before the body is read
    auto body = http::json_body(q);
    if (!body) return 0;
    const nlohmann::json sent = *body;

    ModelBackend model = default_model_backend();
    const auto before = model.get("");
    if (!before) std::abort();
    bool applied = false;
    model.set_observed = [inner = model.set_observed, &applied](std::string_view p, nlohmann::json v, bool force,
                                                                statra::WriteCheck observe) {
        auto set = inner(p, std::move(v), force, std::move(observe));
        applied = set.ok();
        return set;
    };
    const http::Response r = patch_pointer(model, *where, std::move(*body), q.headers, "u-fuzz", data[0] & 1);
    const auto after = model.get("");
    if (!after) std::abort();
    switch (r.status) {
        case 200: case 204:
            if (!applied) std::abort();
            break;
        case 400: case 413: case 500:  // 500: the model refused the write itself
            if (applied || without_status(*after) != without_status(*before)) std::abort();
            return 0;
        default: std::abort();
    }
    const std::string& p = where->pointer;
    // A pointer nlohmann cannot read ("~2") is one the model still takes as written.
    nlohmann::json::json_pointer at;
    try {
        at = nlohmann::json::json_pointer(p);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const auto value_at = [&at](const nlohmann::json& doc) {
        try {
            return doc.contains(at) ? doc.at(at) : nlohmann::json();
        } catch (const nlohmann::json::exception&) {
            return nlohmann::json();
        }
    };
    for (const auto& change : json_diff(p, value_at(*before), value_at(*after), sent))
        if (!under(change.path, p)) std::abort();
    return 0;
}
