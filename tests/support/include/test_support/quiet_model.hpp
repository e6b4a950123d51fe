#pragma once
// The process-wide model of a test binary, started once and empty, with its
// change lines going nowhere. A test binary registers it as a gtest
// environment:
//     const auto* const g_model = ::testing::AddGlobalTestEnvironment(new QuietModel);
// `before` runs first (for example LogCapture::get(), so the model's records
// are captured), `after` once the model runs (subscriptions of the tests' own).
// Header only: it needs the model library, which such tests link anyway.
#include <functional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "statra/store.hpp"

namespace tavik::test_support {

// Starts the model quietly, for a test that cannot wait for a gtest environment.
inline ::testing::AssertionResult start_quiet_model(statra::Value document = statra::Value::object()) {
    statra::Options quiet;
    quiet.line_sink = [](std::string_view) {};
    if (!statra::start(std::move(document), std::move(quiet)).ok())
        return ::testing::AssertionFailure() << "the model did not start";
    return ::testing::AssertionSuccess();
}

class QuietModel : public ::testing::Environment {
public:
    explicit QuietModel(std::function<void()> before = {}, std::function<void()> after = {})
        : before_(std::move(before)), after_(std::move(after)) {}
    void SetUp() override {
        if (before_) before_();
        ASSERT_TRUE(start_quiet_model());
        if (after_) after_();
    }

private:
    std::function<void()> before_, after_;
};

}  // namespace tavik::test_support
