#pragma once
// The document operations. They run on the owner thread (store.hpp) one request at a
// time and need no locking; tests call them directly.
//
// Paths: the empty text is the whole document, any other path starts with "/".
// Reads follow JSON Pointer (each segment decodes "~1" to "/" and then "~0" to "~";
// arrays take a decimal index without sign or leading zero). Writes take each segment
// as a member name exactly as written, never enter arrays, turn a null on the way into
// an empty object and create missing members.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "statra/result.hpp"
#include "statra/value.hpp"

namespace statra {

// One change of a write. old_value is null for a created member, new_value null for a
// removed one.
struct ModelChange {
    std::string path;
    Value old_value;
    Value new_value;
};

// What a write produces: its changes in order (member names in byte order, depth
// first) and the console lines for them, all in one text so that they go out with a
// single write.
struct ChangeSet {
    std::vector<ModelChange> changes;
    std::string lines;
    // When set, only the changes at paths it accepts are kept with their values
    // (the others still print their line): a change nobody wants costs no copy.
    std::function<bool(std::string_view path)> keep;
    // When set, `lines` is handed to it (and emptied) whenever it grows past
    // kLineSpill bytes, so a large value is printed without its whole text.
    std::function<void(std::string& lines)> spill;
    // Set by a write that changed the document (force rewrites of equal values
    // included); a write that left it as it was leaves it alone.
    bool altered = false;
};
inline constexpr std::size_t kLineSpill = 64 * 1024;

// Deepest nesting of objects and arrays the document may reach, the root counting as
// one level. The program's JSON reader refuses the 128th level, so a deeper document
// could be saved but never loaded again.
inline constexpr std::size_t kMaxNesting = 127;

// Refuses a write that would nest the document deeper than kMaxNesting: every segment
// of the path is one level (the objects the write walks or creates), and the value
// brings its own. "Path {} cannot be written: the model would nest deeper than 127
// levels". set checks it for every writer; callers that answer a request check it
// first to refuse with their own status.
Status check_nesting(std::string_view path, const Value& value);

// The value at a path for reading, or nullptr when the path selects nothing.
const Value* find(const Value& document, std::string_view path);
Value* find(Value& document, std::string_view path);

// A deep copy of the value at path, or "The path '{}' is not accessible.".
Result<Value> get(const Value& document, std::string_view path);

// Member names of an object in their order, "0".."n-1" for an array of n elements,
// and an empty list for anything else (including a path that selects nothing).
std::vector<std::string> keys(const Value& document, std::string_view path);

// Writes value at path: objects are merged member by member, a null member removes
// that member, a null value removes the member at path. Appends to `out`; on an error
// ("Path {} must start with '/'", "Path {} cannot be created: traverses non-object
// value", the nesting error of check_nesting) the document is unchanged.
Status set(Value& document, std::string_view path, Value value, bool force, ChangeSet& out);

// Whether set would succeed, without writing: its errors, or success.
Status check_set(const Value& document, std::string_view path, const Value& value);

// The merge under set: writes new_value into target (the place at path), appending a
// change and its console line for every created, removed or changed leaf. Exposed for
// callers that hold a place already.
void report_changes(std::string_view path, Value& target, Value new_value, ChangeSet& out, bool force);

}  // namespace statra
