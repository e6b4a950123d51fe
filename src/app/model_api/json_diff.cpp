#include "model_api/json_diff.hpp"

#include <map>

#include "statra/value.hpp"

namespace tavik {
namespace {

using nlohmann::json;

std::string text_of(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

void diff_arrays(const std::string& path, const json& a, const json& n, std::vector<ModelDiffEntry>& out) {
    bool objects = false;
    for (const auto& e : a) objects = objects || e.is_object();
    for (const auto& e : n) objects = objects || e.is_object();
    if (!objects) {
        bool same = a.size() == n.size();
        for (size_t i = 0; same && i < a.size(); ++i) same = statra::exact_equal(a[i], n[i]);
        if (!same) out.push_back({path, a, n});
        return;
    }
    // Elements compared as a multiset by their compact text: reordering is no change.
    std::map<std::string, std::pair<size_t, size_t>> counts;  // text -> (in old, in new)
    std::vector<std::string> a_text, n_text;
    a_text.reserve(a.size());
    n_text.reserve(n.size());
    for (const auto& e : a) ++counts[a_text.emplace_back(text_of(e))].first;
    for (const auto& e : n) ++counts[n_text.emplace_back(text_of(e))].second;
    json removed = json::array();
    json added = json::array();
    std::map<std::string, size_t> taken;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& [in_a, in_n] = counts[a_text[i]];
        if (in_a > in_n && taken[a_text[i]]++ < in_a - in_n) removed.push_back(a[i]);
    }
    taken.clear();
    for (size_t i = 0; i < n.size(); ++i) {
        const auto& [in_a, in_n] = counts[n_text[i]];
        if (in_n > in_a && taken[n_text[i]]++ < in_n - in_a) added.push_back(n[i]);
    }
    if (!removed.empty() || !added.empty()) out.push_back({path, std::move(removed), std::move(added)});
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
