// Entry point: switches the floating-point unit to flush-to-zero and
// denormals-are-zero, runs the program, and turns every kind of end into the
// exit status and standard-error text the users' scripts rely on.
#include <xmmintrin.h>

#include <cstdio>
#include <string>

#include "common/termination.hpp"
#include "inversion/main_program.hpp"

int main() {
  // Flush-to-zero (bit 15) and denormals-are-zero (bit 6) for the whole run.
  // Set before any other thread exists: the OpenMP threads, created later by
  // this thread, start with a copy of its floating-point control word, so
  // every thread rounds alike. The thread count comes from OMP_NUM_THREADS
  // (every core when unset), read by the OpenMP runtime.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
  // SIGTERM and SIGINT end the run as their default action does, also
  // while a library that catches them is at work; set up before any other
  // thread exists, so that every thread blocks them.
  vorn::watch_termination_requests();
  std::string err;
  const int status = vorn::run_program(err);
  if (!err.empty()) std::fputs(err.c_str(), stderr);
  return status;
}
