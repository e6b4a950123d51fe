#include "model_api/json_diff.hpp"

#include <map>

#include <fmt/format.h>

#include "statra/document.hpp"
#include "statra/secrets.hpp"
#include "statra/value.hpp"

namespace tavik {
namespace {

using nlohmann::json;

std::string text_of(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// How two arrays differ. Arrays without objects are compared element by
// element, and any difference makes the whole arrays the change. Arrays with
// objects are compared as multisets by the elements' compact text, so that
// reordering is no change: the change is what one side holds more often than
// the other, in that side's order.
struct ArrayChange {
    bool whole = false;
    std::vector<const json*> removed;
    std::vector<const json*> added;
    bool none() const { return !whole && removed.empty() && added.empty(); }
};

ArrayChange array_change(const json& a, const json& n) {
    ArrayChange change;
    bool objects = false;
    for (const auto& e : a) objects = objects || e.is_object();
    for (const auto& e : n) objects = objects || e.is_object();
    if (!objects) {
        bool same = a.size() == n.size();
        for (size_t i = 0; same && i < a.size(); ++i) same = statra::exact_equal(a[i], n[i]);
        change.whole = !same;
        return change;
    }
    std::map<std::string, std::pair<size_t, size_t>> counts;  // text -> (in old, in new)
    std::vector<std::string> a_text, n_text;
    a_text.reserve(a.size());
    n_text.reserve(n.size());
    for (const auto& e : a) ++counts[a_text.emplace_back(text_of(e))].first;
    for (const auto& e : n) ++counts[n_text.emplace_back(text_of(e))].second;
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& [in_a, in_n] = counts[a_text[i]];
        if (in_a > in_n && taken[a_text[i]]++ < in_a - in_n) change.removed.push_back(&a[i]);
    }
    taken.clear();
    for (size_t i = 0; i < n.size(); ++i) {
        const auto& [in_a, in_n] = counts[n_text[i]];
        if (in_n > in_a && taken[n_text[i]]++ < in_n - in_a) change.added.push_back(&n[i]);
    }
    return change;
}

json array_of(const std::vector<const json*>& elements) {
    json out = json::array();
    for (const json* e : elements) out.push_back(*e);
    return out;
}

void diff_arrays(const std::string& path, const json& a, const json& n, std::vector<ModelDiffEntry>& out) {
    const ArrayChange change = array_change(a, n);
    if (change.whole) out.push_back({path, a, n});
    else if (!change.none()) out.push_back({path, array_of(change.removed), array_of(change.added)});
}

void diff(const std::string& path, const json& old_value, const json& new_value, const json& body,
          std::vector<ModelDiffEntry>& out) {
    if (!body.is_object()) {
        if (old_value.is_array() && new_value.is_array()) {
            diff_arrays(path, old_value, new_value, out);
        } else if (!statra::exact_equal(old_value, new_value)) {
            out.push_back({path, old_value, new_value});
        }
        return;
    }
    static const json kNull;
    for (const auto& [key, b] : body.items()) {
        const std::string child = path + "/" + key;
        const json* o = nullptr;
        const json* n = nullptr;
        if (old_value.is_object()) {
            auto it = old_value.find(key);
            if (it != old_value.end()) o = &*it;
        }
        if (new_value.is_object()) {
            auto it = new_value.find(key);
            if (it != new_value.end()) n = &*it;
        }
        if (o && n && o->is_array() && n->is_array()) {
            diff_arrays(child, *o, *n, out);
        } else if (o && n && o->is_object() && n->is_object() && b.is_object()) {
            diff(child, *o, *n, b, out);
        } else {
            const json& ov = o ? *o : kNull;
            const json& nv = n ? *n : kNull;
            if (!statra::exact_equal(ov, nv)) out.push_back({child, ov, nv});
        }
    }
}

}  // namespace

std::vector<ModelDiffEntry> json_diff(const std::string& pointer, const nlohmann::json& old_value,
                                      const nlohmann::json& new_value, const nlohmann::json& body) {
    std::vector<ModelDiffEntry> out;
    diff(pointer, old_value, new_value, body, out);
    return out;
}

}  // namespace tavik

namespace tavik {
namespace {

using nlohmann::json;

// What the merge leaves at a place, without building it: the body part as it is,
// the body part without its null object members (written where no object was), or
// the old object merged with the body part.
enum class After { Raw, Pruned, Merged };

// The change list being told: entries until their bytes reach the bound, then
// only a count.
struct Told {
    std::vector<ModelDiffEntry> entries;
    size_t bytes = 0;
    size_t left_out = 0;
    bool full() const { return bytes >= kListedChangeBytes; }
};

json shown(const std::string& path, const json& value, bool pruned = false) {
    statra::ShownText s = statra::dump_masked_cut(path, value, kShownValueBytes, pruned);
    if (s.cut) return json(std::move(s.text));
    return json::parse(s.text);
}

json shown(const std::string& path, const std::vector<const json*>& elements) {
    statra::ShownText s = statra::dump_masked_cut(path, elements, kShownValueBytes);
    if (s.cut) return json(std::move(s.text));
    return json::parse(s.text);
}

// Lists one change, or counts it once the list is full.
template <class Old, class New>
void add(Told& out, const std::string& path, Old old_shown, New new_shown) {
    if (out.full()) {
        ++out.left_out;
        return;
    }
    ModelDiffEntry entry{path, old_shown(), new_shown()};
    out.bytes += path.size() + text_of(entry.old_value).size() + text_of(entry.new_value).size();
    out.entries.push_back(std::move(entry));
}

void write_diff_arrays(const std::string& path, const json& a, const json& n, Told& out) {
    const ArrayChange change = array_change(a, n);
    if (change.whole) {
        add(out, path, [&] { return shown(path, a); }, [&] { return shown(path, n); });
    } else if (!change.none()) {
        add(out, path, [&] { return shown(path, change.removed); }, [&] { return shown(path, change.added); });
    }
}

// json_diff's walk over (old, new, body) where new is `after` of old and body.
void write_diff(const std::string& path, const json* old_value, const json& body, Told& out) {
    static const json kNull;
    const json& o = old_value ? *old_value : kNull;
    if (!body.is_object()) {
        // A scalar or array body replaces whatever was there.
        if (o.is_array() && body.is_array()) {
            write_diff_arrays(path, o, body, out);
        } else if (!statra::exact_equal(o, body)) {
            add(out, path, [&] { return shown(path, o); }, [&] { return shown(path, body); });
        }
        return;
    }
    // The object the merge leaves: merged into an old object, built from the body
    // where nothing or null was, or the body itself over any other value.
    const After level = o.is_object() ? After::Merged : o.is_null() ? After::Pruned : After::Raw;
    for (const auto& [key, b] : body.items()) {
        const std::string child = path + "/" + key;
        const json* ok = nullptr;
        if (o.is_object()) {
            auto it = o.find(key);
            if (it != o.end()) ok = &*it;
        }
        // The new member: absent, or b as it is, or b without null members.
        bool n_present = true;
        After n_after = After::Raw;
        if (level == After::Raw) {
            n_after = After::Raw;
        } else if (b.is_null()) {
            n_present = false;
        } else if (b.is_object()) {
            n_after = (ok == nullptr || ok->is_null()) ? After::Pruned : ok->is_object() ? After::Merged : After::Raw;
        }
        if (ok && n_present && ok->is_array() && b.is_array()) {
            write_diff_arrays(child, *ok, b, out);
        } else if (ok && n_present && n_after == After::Merged) {
            write_diff(child, ok, b, out);
        } else {
            const json& ov = ok ? *ok : kNull;
            if (!n_present) {
                if (!ov.is_null()) add(out, child, [&] { return shown(child, ov); }, [] { return json(); });
            } else if (n_after == After::Pruned) {
                // An object where null or nothing was: never equal to it.
                add(out, child, [&] { return shown(child, ov); }, [&] { return shown(child, b, true); });
            } else if (!statra::exact_equal(ov, b)) {
                add(out, child, [&] { return shown(child, ov); }, [&] { return shown(child, b); });
            }
        }
    }
}

// The member `name` of an object, or nullptr.
const json* member_of(const json* place, std::string_view name) {
    if (place == nullptr || !place->is_object()) return nullptr;
    auto it = place->find(name);
    return it == place->end() ? nullptr : &*it;
}

// The place a write of `pointer` goes to, as the write walks it: each segment a
// member name exactly as written, through objects only; nullptr where nothing
// is yet.
const json* written_place(const json& document, std::string_view pointer) {
    const json* place = &document;
    for (std::size_t start = 1; place != nullptr && start <= pointer.size();) {
        std::size_t slash = pointer.find('/', start);
        if (slash == std::string_view::npos) slash = pointer.size();
        place = member_of(place, pointer.substr(start, slash - start));
        start = slash + 1;
    }
    return place;
}

}  // namespace

std::vector<ModelDiffEntry> json_diff_of_write(const std::string& pointer, const nlohmann::json& document,
                                               const nlohmann::json& body) {
    Told out;
    if (body.is_null() && !pointer.empty()) {
        // A removal takes only a member of an object (its parent read as a read
        // finds it, the member named as written); anything else stays as it is.
        const std::size_t slash = pointer.rfind('/');
        const json* old_value =
            member_of(statra::find(document, pointer.substr(0, slash)), std::string_view(pointer).substr(slash + 1));
        if (old_value == nullptr) return {};
        if (!old_value->is_null()) add(out, pointer, [&] { return shown(pointer, *old_value); }, [] { return json(); });
        return std::move(out.entries);
    }
    const json* old_value = written_place(document, pointer);
    write_diff(pointer, old_value, body, out);
    if (out.left_out > 0) out.entries.push_back({fmt::format("...[cut {} changes]", out.left_out), json(), json()});
    return std::move(out.entries);
}

}  // namespace tavik
