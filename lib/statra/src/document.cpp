#include "statra/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "statra/secrets.hpp"

namespace statra {

namespace {

using Object = Value::object_t;

// Decodes one JSON Pointer reference token: "~1" becomes "/" first, then "~0" "~".
std::string decode_token(std::string_view token) {
    std::string once;
    once.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
            once += '/';
            ++i;
        } else {
            once += token[i];
        }
    }
    std::string out;
    out.reserve(once.size());
    for (std::size_t i = 0; i < once.size(); ++i) {
        if (once[i] == '~' && i + 1 < once.size() && once[i + 1] == '0') {
            out += '~';
            ++i;
        } else {
            out += once[i];
        }
    }
    return out;
}

// An array index: "0" or decimal digits without a leading zero or sign.
bool parse_index(std::string_view token, std::size_t& index) {
    if (token.empty() || (token.size() > 1 && token.front() == '0')) return false;
    // Digits only: from_chars would accept a leading '-'. Out-of-range numbers fail.
    if (token.front() < '0' || token.front() > '9') return false;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
    return ec == std::errc() && end == token.data() + token.size();
}

template <class V>
V* find_in(V& document, std::string_view path) {
    if (path.empty()) return &document;
    if (path.front() != '/') return nullptr;
    V* place = &document;
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view raw =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool escaped = raw.find('~') != std::string_view::npos;
        std::string decoded;
        if (escaped) decoded = decode_token(raw);
        const std::string_view token = escaped ? std::string_view(decoded) : raw;
        if (place->is_object()) {
            auto& members = place->template get_ref<std::conditional_t<std::is_const_v<V>, const Object&, Object&>>();
            const auto it = members.find(token);
            if (it == members.end()) return nullptr;
            place = &it->second;
        } else if (place->is_array()) {
            std::size_t index = 0;
            if (!parse_index(token, index) || index >= place->size()) return nullptr;
            place = &(*place)[index];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return place;
        start = slash + 1;
    }
}

void put_value(ChangeSet& out, std::string_view path, const Value& value) {
    if (out.spill) {
        write_masked_at(path, value, out.lines, out.spill, kLineSpill);
    } else {
        out.lines += dump_masked_at(path, value);
    }
}

void append_created(ChangeSet& out, std::string_view path, const Value& value) {
    out.altered = true;
    out.lines += "changed:";
    out.lines += path;
    out.lines += ", old: Null new: ";
    put_value(out, path, value);
    out.lines += '\n';
}

void append_removed(ChangeSet& out, std::string_view path, const Value& removed) {
    out.altered = true;
    out.lines += "changed: ";
    out.lines += path;
    out.lines += ", old: ";
    put_value(out, path, removed);
    out.lines += ", new: null\n";
}

void append_changed(ChangeSet& out, std::string_view path, const Value& old_value, const Value& new_value) {
    out.altered = true;
    out.lines += "changed:";
    out.lines += path;
    out.lines += ", old: ";
    put_value(out, path, old_value);
    out.lines += " new: ";
    put_value(out, path, new_value);
    out.lines += '\n';
}

bool keeps(const ChangeSet& out, std::string_view path) { return !out.keep || out.keep(path); }

// path is a buffer holding the place's path; it is extended for each member and
// restored before returning.
void merge(std::string& path, Value& target, Value&& incoming, ChangeSet& out, bool force) {
    if (!target.is_object() || !incoming.is_object()) {
        if (force || !same_value(target, incoming)) {
            append_changed(out, path, target, incoming);
            if (keeps(out, path)) out.changes.push_back(ModelChange{path, std::move(target), incoming});
        }
        target = std::move(incoming);
        return;
    }
    auto& members = target.get_ref<Object&>();
    auto& incoming_members = incoming.get_ref<Object&>();
    for (auto next = incoming_members.begin(); next != incoming_members.end();) {
        const auto current = next++;
        const std::string& name = current->first;
        Value& value = current->second;
        const std::size_t base = path.size();
        path += '/';
        path += name;
        if (!value.is_null() && !value.is_object() && members.find(name) == members.end()) {
            // A new leaf takes the incoming member itself (node and all): a large
            // write of many leaves is never held twice.
            append_created(out, path, value);
            if (keeps(out, path)) out.changes.push_back(ModelChange{path, nullptr, value});
            members.insert(incoming_members.extract(current));
        } else if (value.is_null()) {
            const auto it = members.find(name);
            if (it != members.end()) {
                append_removed(out, path, it->second);
                if (keeps(out, path)) out.changes.push_back(ModelChange{path, std::move(it->second), nullptr});
                members.erase(it);
            }
        } else {
            Value& slot = members[name];  // absent members start as null
            if (!slot.is_null()) {
                merge(path, slot, std::move(value), out, force);
            } else if (value.is_object()) {
                slot = Value::object();
                out.altered = true;
                merge(path, slot, std::move(value), out, force);
            } else {
                append_created(out, path, value);
                if (keeps(out, path)) out.changes.push_back(ModelChange{path, nullptr, value});
                slot = std::move(value);
            }
        }
        path.resize(base);
    }
}

Status remove_at(Value& document, std::string_view path, ChangeSet& out) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    Value* parent = find(document, path.substr(0, slash));
    if (parent == nullptr || !parent->is_object()) return {};
    auto& members = parent->get_ref<Object&>();
    const auto it = members.find(name);
    if (it == members.end()) return {};
    // Removing the place written to prints no line; only members removed inside an
    // object merge do.
    if (keeps(out, path)) out.changes.push_back(ModelChange{std::string(path), std::move(it->second), nullptr});
    members.erase(it);
    out.altered = true;
    return {};
}

// Whether value nests more than `levels` objects and arrays. Descends no deeper
// than levels + 1, whatever the value.
bool nests_deeper(const Value& value, std::size_t levels) {
    if (!value.is_object() && !value.is_array()) return false;
    if (levels == 0) return true;
    if (value.is_object()) {
        for (const auto& member : value.get_ref<const Object&>()) {
            if (nests_deeper(member.second, levels - 1)) return true;
        }
    } else {
        for (const Value& element : value.get_ref<const Value::array_t&>()) {
            if (nests_deeper(element, levels - 1)) return true;
        }
    }
    return false;
}

}  // namespace

Status check_nesting(std::string_view path, const Value& value) {
    if (value.is_null()) return {};  // a removal never deepens the document
    const auto segments = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    if (segments > kMaxNesting || nests_deeper(value, kMaxNesting - segments)) {
        return Error{fmt::format("Path {} cannot be written: the model would nest deeper than {} levels", path,
                                 kMaxNesting)};
    }
    return {};
}

const Value* find(const Value& document, std::string_view path) { return find_in(document, path); }
Value* find(Value& document, std::string_view path) { return find_in(document, path); }

Result<Value> get(const Value& document, std::string_view path) {
    const Value* place = find(document, path);
    if (place == nullptr) return Error{fmt::format("The path '{}' is not accessible.", path)};
    return *place;
}

std::vector<std::string> keys(const Value& document, std::string_view path) {
    std::vector<std::string> names;
    const Value* place = find(document, path);
    if (place == nullptr) return names;
    if (place->is_object()) {
        names.reserve(place->size());
        for (const auto& member : place->get_ref<const Object&>()) names.push_back(member.first);
    } else if (place->is_array()) {
        names.reserve(place->size());
        for (std::size_t i = 0; i < place->size(); ++i) names.push_back(std::to_string(i));
    }
    return names;
}

void report_changes(std::string_view path, Value& target, Value new_value, ChangeSet& out, bool force) {
    std::string buffer(path);
    merge(buffer, target, std::move(new_value), out, force);
}

Status check_set(const Value& document, std::string_view path, const Value& value) {
    if (!path.empty() && path.front() != '/') return Error{fmt::format("Path {} must start with '/'", path)};
    if (Status nesting = check_nesting(path, value); !nesting) return nesting;
    if (value.is_null() || path.empty()) return {};
    const Value* place = &document;
    std::size_t start = 1;
    while (place != nullptr && !place->is_null()) {
        if (!place->is_object()) {
            return Error{fmt::format("Path {} cannot be created: traverses non-object value", path)};
        }
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) break;
        const auto& members = place->get_ref<const Object&>();
        const auto it = members.find(path.substr(start, slash - start));
        place = it == members.end() ? nullptr : &it->second;
        start = slash + 1;
    }
    return {};
}

Status set(Value& document, std::string_view path, Value value, bool force, ChangeSet& out) {
    if (!path.empty() && path.front() != '/') return Error{fmt::format("Path {} must start with '/'", path)};
    if (Status nesting = check_nesting(path, value); !nesting) return nesting;
    normalize_numbers(value);
    if (value.is_null() && !path.empty()) return remove_at(document, path, out);

    Value* target = &document;
    if (!path.empty()) {
        // Everything this walk creates is an empty object, so it can only fail before
        // it has changed anything.
        std::size_t start = 1;
        while (true) {
            const std::size_t slash = path.find('/', start);
            const bool last = slash == std::string_view::npos;
            const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
            if (target->is_null()) {
                *target = Value::object();
                out.altered = true;
            } else if (!target->is_object()) {
                return Error{fmt::format("Path {} cannot be created: traverses non-object value", path)};
            }
            auto& members = target->get_ref<Object&>();
            auto it = members.find(segment);
            if (it == members.end()) {
                const bool as_object = !last || value.is_object();
                it = members.emplace(std::string(segment), as_object ? Value::object() : Value()).first;
                out.altered = true;
            }
            target = &it->second;
            if (last) break;
            start = slash + 1;
        }
    }
    if (value.is_object() && target->is_null()) {
        *target = Value::object();
        out.altered = true;
    }
    report_changes(path, *target, std::move(value), out, force);
    return {};
}

}  // namespace statra
