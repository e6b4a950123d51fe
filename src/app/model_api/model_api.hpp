#pragma once
// The HTTP face of the model: read a copy at a pointer, merge a body into it.
// The handlers take no application lock; a patch waits until the model's
// subscribers of its changes have run.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "http/message.hpp"
#include "model_api/api_path.hpp"
#include "persist/persist.hpp"

namespace tavik {

// What the handlers need of the model and the persist tables; the default binds
// the running model (writes with the REST origin) and the process-wide tables.
struct ModelBackend {
    std::function<Result<nlohmann::json>(std::string_view)> get;
    // The model write; the persist rules are checked again as one step with it.
    std::function<Result<void, GuardedSetError>(std::string_view, nlohmann::json, bool force)> set;
    std::function<Result<std::vector<std::string>, PersistError>(std::string_view, const nlohmann::json&)>
        check_write;
    std::function<void(const std::string&)> record_error;
    std::function<void(const std::vector<std::string>&)> mark_dirty;
};
ModelBackend default_model_backend();

// Prints "[rest] GET pointer: {}" and reads; anything that does not resolve is null.
nlohmann::json get_pointer(const ModelBackend& model, const ApiPointer& where);

// The whole patch: nesting and persist checks, write, change list, audit entry, answer.
http::Response patch_pointer(const ModelBackend& model, const ApiPointer& where, const nlohmann::json& body,
                             const http::Headers& headers, const std::string& user_id, bool force);

// The first "prefer" header asks for the new value in the answer.
bool prefers_representation(const http::Headers& headers);

}  // namespace tavik
