#include "model_api/model_api.hpp"

#include <fmt/format.h>

#include "audit_log/audit_log.hpp"
#include "common/console.hpp"
#include "model_api/json_diff.hpp"
#include "json/json.hpp"
#include "statra/document.hpp"
#include "statra/secrets.hpp"
#include "statra/store.hpp"

namespace tavik {

static_assert(statra::kMaxNesting < static_cast<std::size_t>(json::kMaxDepth),
              "the model must never nest deeper than the JSON reader accepts");

ModelBackend default_model_backend() {
    ModelBackend m;
    m.get = [](std::string_view path) -> Result<nlohmann::json> {
        auto v = statra::store_get(path);
        if (!v) return err(v.error());
        return std::move(v).value();
    };
    m.set = [](std::string_view path, nlohmann::json value, bool force) -> Result<void, GuardedSetError> {
        auto s = persist_write_model(path, std::move(value), force, statra::ChangeOrigin::rest(), true);
        if (!s) return Err<GuardedSetError>{s.error()};
        return {};
    };
    m.check_write = [](std::string_view path, const nlohmann::json& value) { return persist_check_write(path, value); };
    m.record_error = [](const std::string& message) { persist_record_error(message); };
    m.mark_dirty = [](const std::vector<std::string>& tables) { persist_mark_dirty(tables); };
    return m;
}

nlohmann::json get_pointer(const ModelBackend& model, const ApiPointer& where) {
    console_out(fmt::format("[rest] GET pointer: {}\n", where.capture));
    auto value = model.get(where.pointer);
    return value ? std::move(value).value() : nlohmann::json();
}

bool prefers_representation(const http::Headers& headers) {
    auto prefer = headers.get("prefer");
    if (!prefer) return false;
    for (char c : *prefer) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == ' ' || u == '\t' || (u >= 0x21 && u <= 0x7E))) return false;
    }
    return prefer->find("return=representation") != std::string_view::npos;
}

http::Response patch_pointer(const ModelBackend& model, const ApiPointer& where, const nlohmann::json& body,
                             const http::Headers& headers, const std::string& user_id, bool force) {
    const std::string& p = where.pointer;
    // Whatever the model holds must load again: no write nests it deeper than
    // the reader of the data file and the persist tables accepts.
    if (auto nesting = statra::check_nesting(p, body); !nesting) {
        return http::Response::json(400, nlohmann::json{{"error", nesting.error()}});
    }
    auto tables = model.check_write(p, body);
    if (!tables) {
        model.record_error(tables.error().message);
        return http::Response::json(tables.error().limit ? 413 : 400, nlohmann::json{{"error", tables.error().message}});
    }
    // Secret members are masked: the console is copied into support logs.
    console_out(fmt::format("[rest] PATCH pointer: {} data: {}\n", p, statra::dump_masked_at(p, body)));
    auto old_value = model.get(p);
    if (auto set = model.set(p, body, force); !set) {
        const GuardedSetError& e = set.error();
        if (e.kind == GuardedSetError::Kind::Model) {
            return http::Response::json(500,
                                        nlohmann::json{{"error", fmt::format("Failed to patch request: {}", e.message)}});
        }
        // A concurrent write took the room the first check saw.
        model.record_error(e.message);
        return http::Response::json(e.kind == GuardedSetError::Kind::Limit ? 413 : 400,
                                    nlohmann::json{{"error", e.message}});
    }
    model.mark_dirty(*tables);
    auto new_value = model.get(p);
    const nlohmann::json old_json = old_value ? std::move(old_value).value() : nlohmann::json();
    nlohmann::json new_json = new_value ? std::move(new_value).value() : nlohmann::json();
    audit_model_change(user_id, json_diff(p, old_json, new_json, body));
    if (prefers_representation(headers)) {
        return http::Response::json(200, new_json).header("preference-applied", "return=representation");
    }
    return http::Response::empty(204);
}

}  // namespace tavik
