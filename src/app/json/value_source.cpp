// Reading records from a model value: the same messages as from text, without
// a position.
#include "json/record.hpp"

namespace tavik::json {

namespace {
[[noreturn]] void type_error(const Value& v, const Expected& exp) { throw ReadError(msg_invalid_type(describe(v), exp)); }
}  // namespace

bool ValueSource::read_bool() {
    if (!cur_->is_boolean()) type_error(*cur_, Expected{"a boolean"});
    return cur_->get<bool>();
}

Number ValueSource::read_number(const Expected& exp) {
    Number n;
    switch (cur_->type()) {
        case Value::value_t::number_unsigned:
            n.kind = Number::U64;
            n.u = cur_->get<std::uint64_t>();
            return n;
        case Value::value_t::number_integer: {
            const auto i = cur_->get<std::int64_t>();
            if (i >= 0) {
                n.kind = Number::U64;
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::I64;
                n.i = i;
            }
            return n;
        }
        case Value::value_t::number_float:
            n.kind = Number::F64;
            n.f = cur_->get<double>();
            return n;
        default:
            type_error(*cur_, exp);
    }
}

void ValueSource::read_string(std::string& out, const Expected& exp) {
    if (!cur_->is_string()) type_error(*cur_, exp);
    out = cur_->get_ref<const std::string&>();
}

bool ValueSource::read_null() { return cur_->is_null(); }

Value ValueSource::read_any() { return *cur_; }

std::size_t ValueSource::read_variant(const char* const* names, std::size_t count) {
    if (cur_->is_string()) return read_identifier(names, count);
    if (!cur_->is_object()) type_error(*cur_, Expected{"string or map"});
    if (cur_->size() != 1) throw ReadError(msg_invalid_value("map", Expected{"map with a single key"}));
    const auto& [name, unit] = *cur_->get_ref<const Value::object_t&>().begin();
    std::size_t i = 0;
    while (i < count && name != names[i]) ++i;
    if (i == count) throw ReadError(msg_unknown_variant(name, names, count));
    if (!unit.is_null()) type_error(unit, Expected{"unit"});
    return i;
}

void ValueSource::push(const Value* v) {
    // Values built in memory are not limited by the parser; keep the stack safe.
    if (stack_.size() + 1 >= static_cast<std::size_t>(kMaxDepth)) throw ReadError("recursion limit exceeded");
    Frame f{v, 0, {}};
    if (v->is_object()) f.it = v->get_ref<const Value::object_t&>().begin();
    stack_.push_back(f);
}

Source::Shape ValueSource::begin_struct(const Expected& exp) {
    if (cur_->is_array()) {
        push(cur_);
        return Shape::Seq;
    }
    if (cur_->is_object()) {
        push(cur_);
        return Shape::Map;
    }
    type_error(*cur_, exp);
}

void ValueSource::begin_seq(const Expected& exp) {
    if (!cur_->is_array()) type_error(*cur_, exp);
    push(cur_);
}

void ValueSource::begin_map(const Expected& exp) {
    if (!cur_->is_object()) type_error(*cur_, exp);
    push(cur_);
}

bool ValueSource::next_element() {
    Frame& f = stack_.back();
    const auto& a = f.container->get_ref<const Value::array_t&>();
    if (f.index >= a.size()) return false;
    cur_ = &a[f.index++];
    return true;
}

bool ValueSource::next_key(std::string& key) {
    Frame& f = stack_.back();
    if (f.it == f.container->get_ref<const Value::object_t&>().end()) return false;
    key = f.it->first;
    cur_ = &f.it->second;
    ++f.it;
    return true;
}

void ValueSource::end_seq() {
    const Frame f = stack_.back();
    stack_.pop_back();
    const std::size_t len = f.container->size();
    if (f.index < len) throw ReadError(msg_invalid_length(len, Expected{"fewer elements in array"}));
}

void ValueSource::end_map() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.it != f.container->get_ref<const Value::object_t&>().end())
        throw ReadError(msg_invalid_length(f.container->size(), Expected{"fewer elements in map"}));
}

}  // namespace tavik::json
