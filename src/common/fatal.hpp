// Fatal stop for input that the program cannot use although it reads as
// numbers (a node number outside the mesh, a wrong element kind, ...).
#pragma once

#include <string_view>

namespace vorn {

// Writes " FATAL: <text>" to the console, then the log, and stops the run
// with "FATAL error" (exit status 0). Never returns.
[[noreturn]] void fatal_input(std::string_view text);

}  // namespace vorn
