// Labelled stopwatch and the timing report of a normal end.
#pragma once

#include <string_view>

#include "common/types.hpp"

namespace vorn {

// Wall clock in seconds since its first reading in the process (which returns 0).
double clock_seconds();

// Applies one label: "init", "stop", "ele0"/"ele1", "for0"/"for1",
// "jac0"/"jac1", "sol0"/"sol1"; any other text changes nothing.
void timer(Stopwatch& timing, std::string_view label);

// Writes the timing report to the log; replaces t_last by the average per
// call and t_sum by the percentage, so it is called once, after "stop".
void timing_summary(Stopwatch& timing);

}  // namespace vorn
