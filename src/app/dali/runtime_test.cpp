#include "dali/runtime.hpp"

#include <gtest/gtest.h>

#include "dali/test_support.hpp"

TEST(DaliRuntimeBuild, Placeholder) {}
