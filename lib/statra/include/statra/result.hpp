#pragma once
// Outcome of a model operation: a value or an error text. The texts are the ones the
// rest of the program shows or compares ("Statra not ready", ...).
#include <optional>
#include <string>
#include <utility>

namespace statra {

struct Error {
    std::string text;
};

// Either a value (ok) or an error text; reach the value with * or -> once ok() holds.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error e) : error_(std::move(e.text)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return value_.has_value(); }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return *std::move(value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

// Success or an error text.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e.text)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

}  // namespace statra
