#pragma once
// The HTTP face of the model: read a copy at a pointer, merge a body into it.
// The handlers take no application lock; a patch waits until the model's
// subscribers of its changes have run.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "http/message.hpp"
#include "model_api/api_path.hpp"
#include "persist/persist.hpp"
#include "statra/store.hpp"

namespace tavik {

// What the handlers need of the model and the persist tables; the default binds
// the running model (writes with the REST origin) and the process-wide tables.
struct ModelBackend {
    std::function<Result<nlohmann::json>(std::string_view)> get;
    // The value at a pointer as compact JSON text, "null" when nothing is there.
    std::function<Result<std::string>(std::string_view)> get_text;
    // The same text handed to `done` later, maybe from another thread; never
    // blocks. The text may be shared with other reads of the same value.
    std::function<void(std::string_view, std::function<void(std::shared_ptr<const std::string>)> done)>
        get_text_async;
    // The model write, with `observe` run on the model's owner thread right
    // before it is applied (see statra::WriteCheck); the persist rules are
    // checked again as one step with it.
    std::function<Result<void, GuardedSetError>(std::string_view, nlohmann::json, bool force,
                                                statra::WriteCheck observe)>
        set_observed;
    std::function<Result<std::vector<std::string>, PersistError>(std::string_view, const nlohmann::json&)>
        check_write;
    std::function<void(const std::string&)> record_error;
    std::function<void(const std::vector<std::string>&)> mark_dirty;
};
ModelBackend default_model_backend();

// Prints "[rest] GET pointer: {}" and reads; anything that does not resolve is null.
nlohmann::json get_pointer(const ModelBackend& model, const ApiPointer& where);
// The same read as the compact JSON text of the answer.
std::string get_pointer_text(const ModelBackend& model, const ApiPointer& where);
// get_pointer_text() without waiting: `done` gets the text, maybe on another
// thread (at once when the backend has no asynchronous read).
void get_pointer_text_async(const ModelBackend& model, const ApiPointer& where,
                            std::function<void(std::shared_ptr<const std::string>)> done);

// Texts of model reads at least this long are shared: a read of the same
// pointer while the model is unchanged, and while an earlier answer of that text
// is still being taken, sends the same text instead of a copy of its own. At
// most kSharedReadTexts are remembered at once (the pointers read whole most
// often are few: the model, a subsystem).
inline constexpr size_t kSharedReadFloor = 16 * 1024;
inline constexpr size_t kSharedReadTexts = 8;

// The whole patch: nesting and persist checks, write, change list, audit entry,
// answer. The body moves into the model: nothing on the way holds a second copy
// of it (the console line and the audit entry show its head).
http::Response patch_pointer(const ModelBackend& model, const ApiPointer& where, nlohmann::json body,
                             const http::Headers& headers, const std::string& user_id, bool force);

// What the "[rest] PATCH" line shows of a body at most.
inline constexpr size_t kShownBodyBytes = 256;

// The first "prefer" header asks for the new value in the answer.
bool prefers_representation(const http::Headers& headers);

}  // namespace tavik
