#pragma once
// Outcome of a model operation: a value or an error text. The texts are the ones the
// rest of the program shows or compares ("Statra not ready", ...). The program's
// one result type; Error{text} is its error.
#include <string>

#include <foundation/result.hpp>

namespace statra {

using Error = tavik::Err<std::string>;
using tavik::Result;
using tavik::Status;

}  // namespace statra
