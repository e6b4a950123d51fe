/*
 * Turns JSON values into text with their secrets masked, as one string, in pieces handed to a
 * callback, or cut at a byte limit. dump_masked copies the value and masks the copy, but only when
 * contains_secret finds something to hide; write_masked_at and dump_masked_cut instead walk the
 * value once and write through a TextAdapter, without copying it. Both routes keep one rule: a
 * non-null member whose name is in kSecretMemberNames is replaced whole, whatever it holds. The
 * path matters too, because a value taken from below a secret member no longer carries that
 * member's name.
 */
#include "statra/secrets.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace statra {

bool is_secret_member(std::string_view name) {
    return std::find(kSecretMemberNames.begin(), kSecretMemberNames.end(), name) != kSecretMemberNames.end();
}

// One secret segment anywhere marks everything below it. Segments are compared exactly as written,
// with no unescaping, and a path without a leading slash is never secret.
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
            // A secret name settles the matter without descending. Null counts as nothing to hide,
            // as in mask_in_place; if the two differed, dump_masked could print a secret unmasked.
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
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw.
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

namespace statra {

namespace {

using Adapter = nlohmann::detail::output_adapter_protocol<char>;

// Collects text, either handing it on in pieces (spill) or keeping only its head
// and counting the rest (cut).
class TextAdapter final : public Adapter {
public:
    // A null spill selects cutting, where spill_at is unused; otherwise keep is unused. The
    // adapter refers to out and spill without owning them, so both must outlive it.
    TextAdapter(std::string& out, const std::function<void(std::string&)>* spill, std::size_t spill_at,
                std::size_t keep)
        : out_(out), spill_(spill), spill_at_(spill_at), keep_(keep) {}

    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t length) override {
        // Counted before any cut, so total() is the full length even after out_ stops growing.
        total_ += length;
        if (spill_ == nullptr) {
            // The size test keeps the unsigned subtraction from wrapping. With keep_ 11 and 9
            // bytes held, a 5-byte write adds 2.
            if (out_.size() < keep_) out_.append(s, std::min(length, keep_ - out_.size()));
            return;
        }
        out_.append(s, length);
        // The callback must empty the buffer itself, or every later write calls it again with the
        // old text still in front.
        if (out_.size() >= spill_at_) (*spill_)(out_);
    }
    std::size_t total() const { return total_; }

private:
    std::string& out_;
    const std::function<void(std::string&)>* spill_;
    std::size_t spill_at_;
    std::size_t keep_;
    std::size_t total_ = 0;
};

// Writes brackets, commas and masks directly and leaves names and scalars to the serializer. Both
// use the same adapter, which keeps the output in order.
class MaskedWriter {
public:
    explicit MaskedWriter(std::shared_ptr<TextAdapter> adapter)
        : adapter_(adapter), serializer_(adapter, ' ', Value::error_handler_t::replace) {}

    void at(std::string_view path, const Value& value, bool prune_nulls) {
        if (!value.is_null() && is_secret_path(path)) return masked();
        write(value, prune_nulls);
    }
    void elements(const std::vector<const Value*>& list) {
        adapter_->write_character('[');
        bool first = true;
        for (const Value* element : list) {
            if (!first) adapter_->write_character(',');
            first = false;
            write(*element, false);
        }
        adapter_->write_character(']');
    }

private:
    void masked() {
        adapter_->write_character('"');
        // Written without escaping, so the mask must hold no character that JSON would escape.
        adapter_->write_characters(kMaskedSecret.data(), kMaskedSecret.size());
        adapter_->write_character('"');
    }
    void write(const Value& value, bool prune_nulls) {
        if (value.is_object()) {
            adapter_->write_character('{');
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
                // Skipped before the comma is written, so {"a":null,"b":1} becomes {"b":1} with no
                // stray comma.
                if (prune_nulls && member.is_null()) continue;
                if (!first) adapter_->write_character(',');
                first = false;
                serializer_.dump(Value(name), false, false, 0);
                adapter_->write_character(':');
                if (is_secret_member(name) && !member.is_null()) {
                    masked();
                } else {
                    write(member, prune_nulls);
                }
            }
            adapter_->write_character('}');
        } else if (value.is_array()) {
            adapter_->write_character('[');
            bool first = true;
            for (const Value& element : value.get_ref<const Value::array_t&>()) {
                if (!first) adapter_->write_character(',');
                first = false;
                // Pruning stops at arrays: objects inside them keep their null members.
                write(element, false);
            }
            adapter_->write_character(']');
        } else {
            serializer_.dump(value, false, false, 0);
        }
    }

    std::shared_ptr<TextAdapter> adapter_;
    nlohmann::detail::serializer<Value> serializer_;
};

// Keeps the head of the text and adds the cut mark when there was more.
template <class Write>
ShownText shown(std::size_t limit, Write write) {
    ShownText result;
    // A few bytes more than shown, to find the character boundary of the cut.
    auto adapter = std::make_shared<TextAdapter>(result.text, nullptr, 0, limit + 1);
    MaskedWriter writer(adapter);
    write(writer);
    if (adapter->total() <= limit) return result;
    // More than limit bytes arrived, so text[limit] exists. Stepping back over UTF-8 continuation
    // bytes avoids splitting a character: if limit is 3 and a two-byte character fills bytes 2 and
    // 3, keep becomes 2. The mark counts those bytes as cut and is itself added beyond the limit.
    std::size_t keep = limit;
    while (keep > 0 && (static_cast<unsigned char>(result.text[keep]) & 0xC0) == 0x80) --keep;
    result.text.resize(keep);
    result.text += fmt::format("...[cut {} bytes]", adapter->total() - keep);
    result.cut = true;
    return result;
}

}  // namespace

void write_masked_at(std::string_view path, const Value& value, std::string& out,
                     const std::function<void(std::string&)>& spill, std::size_t spill_at) {
    // Text is appended to whatever out holds, and a remainder shorter than spill_at stays there
    // for the caller to send.
    auto adapter = std::make_shared<TextAdapter>(out, &spill, spill_at, 0);
    MaskedWriter(adapter).at(path, value, false);
}

ShownText dump_masked_cut(std::string_view path, const Value& value, std::size_t limit, bool prune_nulls) {
    return shown(limit, [&](MaskedWriter& w) { w.at(path, value, prune_nulls); });
}

ShownText dump_masked_cut(std::string_view path, const std::vector<const Value*>& elements, std::size_t limit) {
    // The whole list becomes one mask, hiding even its length; the limit is not applied.
    if (is_secret_path(path)) return {std::string("\"***\""), false};
    return shown(limit, [&](MaskedWriter& w) { w.elements(elements); });
}

}  // namespace statra
