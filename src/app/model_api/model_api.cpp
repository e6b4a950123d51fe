#include "model_api/model_api.hpp"

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "audit_log/audit_log.hpp"
#include "common/console.hpp"
#include "json/json.hpp"
#include "model_api/json_diff.hpp"
#include "statra/document.hpp"
#include "statra/secrets.hpp"
#include "statra/store.hpp"

namespace tavik {

static_assert(statra::kMaxNesting < static_cast<std::size_t>(::tavik::json::kMaxDepth),
              "the model must never nest deeper than the JSON reader accepts");

namespace {

// The texts of kSharedReadFloor and more that answers still send, by pointer and
// model version. Remembered only while an answer holds them.
class SharedReads {
public:
    std::shared_ptr<const std::string> find(std::string_view pointer, std::uint64_t version) {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.version == version && e.pointer == pointer) {
                if (auto text = e.text.lock()) return text;
            }
        }
        return nullptr;
    }
    // The text to send: one made meanwhile by another read of the same version
    // wins, so that concurrent readers, too, end up holding one copy.
    std::shared_ptr<const std::string> keep(std::string_view pointer, std::uint64_t version,
                                            std::shared_ptr<const std::string> text) {
        if (text->size() < kSharedReadFloor) return text;
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const Entry& e) { return e.text.expired(); });
        for (const Entry& e : entries_) {
            if (e.version == version && e.pointer == pointer) {
                if (auto kept = e.text.lock()) return kept;
            }
        }
        if (entries_.size() < kSharedReadTexts) entries_.push_back(Entry{std::string(pointer), version, text});
        return text;
    }

private:
    struct Entry {
        std::string pointer;
        std::uint64_t version;
        std::weak_ptr<const std::string> text;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace

ModelBackend default_model_backend() {
    ModelBackend m;
    m.get = [](std::string_view path) -> Result<nlohmann::json> {
        auto v = statra::store_get(path);
        if (!v) return err(v.error());
        return std::move(v).value();
    };
    m.get_text = [](std::string_view path) -> Result<std::string> {
        // Serialised on this thread straight from the document, under the model's
        // reader lock: no copy of the value and no wait for the owner's queue.
        std::string text;
        bool starved = false;
        auto read = statra::store_read(path, [&](const statra::Value* value) {
            try {
                text = value ? ::tavik::json::to_compact(*value) : std::string("null");
            } catch (const std::bad_alloc&) {
                starved = true;
                throw;
            }
        });
        // Short of memory for the text: the request is told so (503), never
        // answered as if the value were missing.
        if (starved) throw std::bad_alloc();
        if (!read) return err(read.error());
        return text;
    };
    m.get_text_async = [](std::string_view path, std::function<void(std::shared_ptr<const std::string>)> done) {
        // The read itself never waits for the owner, so it is answered at once.
        static SharedReads shared;
        std::shared_ptr<const std::string> text;
        std::uint64_t seen = 0;
        bool starved = false;
        auto read = statra::store_read_versioned(path, [&](const statra::Value* value, std::uint64_t version) {
            seen = version;
            try {
                text = shared.find(path, version);
                if (!text)
                    text = std::make_shared<const std::string>(value ? ::tavik::json::to_compact(*value) : "null");
            } catch (const std::bad_alloc&) {
                starved = true;
                throw;
            }
        });
        if (starved) throw std::bad_alloc();
        // A model that does not run reads as nothing, like a failed store_get.
        if (!read) return done(std::make_shared<const std::string>("null"));
        done(shared.keep(path, seen, std::move(text)));
    };
    m.set_observed = [](std::string_view path, nlohmann::json value, bool force,
                        statra::WriteCheck observe) -> Result<void, GuardedSetError> {
        auto s = persist_write_model(path, std::move(value), force, statra::ChangeOrigin::rest(), true,
                                     std::move(observe));
        if (!s) return Err<GuardedSetError>{s.error()};
        return {};
    };
    m.check_write = [](std::string_view path, const nlohmann::json& value) { return persist_check_write(path, value); };
    m.record_error = [](const std::string& message) { persist_record_error(message); };
    m.mark_dirty = [](const std::vector<std::string>& tables) { persist_mark_dirty(tables); };
    return m;
}

namespace {
void release_free_memory() {
#if defined(__GLIBC__)
    // glibc keeps the freed small blocks of a large value (an object of many
    // leaves) in its heaps.
    ::malloc_trim(0);
#endif
}

nlohmann::json get_pointer_value(const ModelBackend& model, const ApiPointer& where) {
    auto value = model.get(where.pointer);
    return value ? std::move(value).value() : nlohmann::json();
}
}  // namespace

nlohmann::json get_pointer(const ModelBackend& model, const ApiPointer& where) {
    console_out(fmt::format("[rest] GET pointer: {}\n", where.capture));
    return get_pointer_value(model, where);
}

std::string get_pointer_text(const ModelBackend& model, const ApiPointer& where) {
    console_out(fmt::format("[rest] GET pointer: {}\n", where.capture));
    if (!model.get_text) return ::tavik::json::to_compact(get_pointer_value(model, where));
    auto text = model.get_text(where.pointer);
    return text ? std::move(text).value() : std::string("null");
}

void get_pointer_text_async(const ModelBackend& model, const ApiPointer& where,
                            std::function<void(std::shared_ptr<const std::string>)> done) {
    if (!model.get_text_async) return done(std::make_shared<const std::string>(get_pointer_text(model, where)));
    console_out(fmt::format("[rest] GET pointer: {}\n", where.capture));
    model.get_text_async(where.pointer, std::move(done));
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

namespace {
http::Response set_failed(const ModelBackend& model, const GuardedSetError& e) {
    if (e.kind == GuardedSetError::Kind::Model) {
        return http::Response::json(500, nlohmann::json{{"error", fmt::format("Failed to patch request: {}", e.message)}});
    }
    // A concurrent write took the room the first check saw.
    model.record_error(e.message);
    return http::Response::json(e.kind == GuardedSetError::Kind::Limit ? 413 : 400,
                                nlohmann::json{{"error", e.message}});
}
}  // namespace

http::Response patch_pointer(const ModelBackend& model, const ApiPointer& where, nlohmann::json body,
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
    // Secret members are masked: the console is copied into support logs. Only
    // the head of a large value is shown.
    console_out(fmt::format("[rest] PATCH pointer: {} data: {}\n", p,
                            statra::dump_masked_cut(p, body, kShownBodyBytes).text));
    std::vector<ModelDiffEntry> diff;
    // The change list is told on the owner thread right before the write, from
    // the document and the body, so neither is copied and the body moves in.
    auto observe = [&diff, &p](const statra::Value& document, const statra::Value& incoming) -> statra::Status {
        diff = json_diff_of_write(p, document, incoming);
        return {};
    };
    if (auto set = model.set_observed(p, std::move(body), force, observe); !set) return set_failed(model, set.error());
    model.mark_dirty(*tables);
    audit_model_change(user_id, diff);
    diff.clear();
    // A large value replaced or removed goes back to the system at once.
    release_free_memory();
    if (prefers_representation(headers)) {
        std::string now;
        if (auto text = model.get_text ? model.get_text(p) : Result<std::string>(err("no text read")); text) {
            now = std::move(text).value();
        } else {
            now = ::tavik::json::to_compact(get_pointer_value(model, where));
        }
        return http::Response::json_text(200, std::move(now)).header("preference-applied", "return=representation");
    }
    return http::Response::empty(204);
}

}  // namespace tavik
