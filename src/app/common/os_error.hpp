#pragma once
// The system's error text is the kit's (the libraries quote it too).
#include <foundation/os_error.hpp>
