#pragma once
// The program's one result type lives in the foundation library, which the
// model library shares; included here so module code keeps one spelling.
#include <foundation/result.hpp>
