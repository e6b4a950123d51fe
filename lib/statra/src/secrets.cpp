#include "statra/secrets.hpp"

#include <algorithm>

namespace statra {

bool is_secret_member(std::string_view name) {
    return std::find(kSecretMemberNames.begin(), kSecretMemberNames.end(), name) != kSecretMemberNames.end();
}

bool is_secret_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (is_secret_member(segment)) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

bool contains_secret(const Value& value) {
    if (value.is_object()) {
        for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
            if (is_secret_member(name) ? !member.is_null() : contains_secret(member)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value.get_ref<const Value::array_t&>()) {
            if (contains_secret(element)) return true;
        }
    }
    return false;
}

namespace {
void mask_in_place(Value& value) {
    if (value.is_object()) {
        for (auto& [name, member] : value.get_ref<Value::object_t&>()) {
            if (!is_secret_member(name)) {
                mask_in_place(member);
            } else if (!member.is_null()) {
                member = kMaskedSecret;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value.get_ref<Value::array_t&>()) mask_in_place(element);
    }
}

std::string dump_compact(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}
}  // namespace

Value masked_copy(const Value& value) {
    Value copy = value;
    mask_in_place(copy);
    return copy;
}

std::string dump_masked(const Value& value) {
    return contains_secret(value) ? dump_compact(masked_copy(value)) : dump_compact(value);
}

std::string dump_masked_at(std::string_view path, const Value& value) {
    if (!value.is_null() && is_secret_path(path)) return dump_compact(Value(kMaskedSecret));
    return dump_masked(value);
}

}  // namespace statra
