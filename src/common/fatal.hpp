// Fatal stop for input that the program cannot use although it reads as
// numbers (a node number outside the mesh, a wrong element kind, ...).
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Writes " FATAL: <text>" to the console, then the log, and stops the run
// with "FATAL error" (exit status kFatalStopStatus). Never returns.
[[noreturn]] void fatal_input(std::string_view text);

// A real value for the text of such a message: a finite value in the
// shortest form that reads back as the same number (-0.5, 1e+300), not a
// number as "NaN" and an infinity as "Infinity" or "-Infinity", as the
// record writer shows them.
std::string number_text(double value);

// What a real setting of an input file may be: a finite number, or any
// number, an infinity included (a bound that leaves a range open).
enum class SettingRange { Finite, AnyNumber };

// Stops the run (" FATAL: <file>: <name> is NaN; it must be a finite
// number", then "FATAL error") when `value` lies outside `range`.
void require_setting(std::string_view file, std::string_view name, double value, SettingRange range);

}  // namespace vorn
