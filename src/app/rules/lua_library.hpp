#pragma once
// Standard library functions whose work a script chooses (pattern matching,
// copies and loops over lengths it passes) in forms that report their work as
// they go, so that a run's deadline holds inside them too. Results are those
// of the stock functions for every input that finishes in time.
#include <cstddef>

#include "rules/lua_api.hpp"

namespace tavik::rules {

struct LuaWorkMeter {
    // Counts units of work done or about to be done (one unit: a pattern
    // step, a table element, a comparison, 16 bytes copied or scanned);
    // raises the run's time-out error once its deadline has passed.
    void (*charge)(lua_State* L, std::size_t units);
    // Raises the time-out error again when the run has already been stopped
    // by its deadline: a protected call started after that is refused, so a
    // script cannot go on catching the error for ever.
    void (*refuse_if_stopped)(lua_State* L);
    // Whether the run has been stopped by its deadline.
    bool (*stopped)(lua_State* L);
};

// Replaces the functions in the library tables (`string`, `table`, `utf8`,
// `os` and the base functions) of an interpreter whose libraries are open.
// Call inside a protected call; the meter is process-wide.
void lua_guard_library(lua_State* L, const LuaWorkMeter& meter);

}  // namespace tavik::rules
