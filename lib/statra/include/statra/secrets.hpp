#pragma once
// Members whose values never appear in console lines or audit change lists. Every
// text that prints model values (the change lines, the REST patch line, the audit
// log) masks through these functions, so adding a name here covers all of them.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "statra/value.hpp"

namespace statra {

// The member names that hold secrets. Extend the list when a subsystem adds a key.
inline constexpr std::array<std::string_view, 4> kSecretMemberNames{"password", "keyPem", "key", "peerPresharedKey"};

// What a secret value is replaced by (as a JSON string).
inline constexpr std::string_view kMaskedSecret = "***";

bool is_secret_member(std::string_view name);

// Whether a model path names a place inside a secret member: one of its segments
// (taken as written, without "~" decoding) is a secret name.
bool is_secret_path(std::string_view path);

// Whether the value holds a secret member with a non-null value at any depth.
bool contains_secret(const Value& value);

// A copy in which the value of every secret member (at any depth, inside objects and
// arrays) is the string "***". A null stays null: it tells that nothing is set.
Value masked_copy(const Value& value);

// Compact JSON text of the value with secrets masked; invalid UTF-8 is replaced
// rather than thrown on.
std::string dump_masked(const Value& value);

// Compact JSON text of a value that sits at `path`: "***" when the path itself is
// secret and the value is not null, else dump_masked.
std::string dump_masked_at(std::string_view path, const Value& value);

// Writes the same text as dump_masked_at into `out` without building a masked copy
// or the whole text first: whenever `out` holds `spill_at` bytes or more it is
// handed to `spill` (which empties it), so a large value goes out in pieces.
void write_masked_at(std::string_view path, const Value& value, std::string& out,
                     const std::function<void(std::string&)>& spill, std::size_t spill_at);

// What a console line or an audit entry shows of a value: at most `limit` bytes
// of dump_masked_at's text (cut at a UTF-8 character boundary) followed by
// "...[cut N bytes]" when the text is longer. The whole text is never held.
struct ShownText {
    std::string text;
    bool cut = false;
};
// `prune_nulls` leaves out null members of objects (not inside arrays): the shape a
// merge gives an object written where no object was.
ShownText dump_masked_cut(std::string_view path, const Value& value, std::size_t limit, bool prune_nulls = false);
// The same for an array that exists only as a list of its elements' places.
ShownText dump_masked_cut(std::string_view path, const std::vector<const Value*>& elements, std::size_t limit);

}  // namespace statra
