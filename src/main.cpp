// Entry point: switches the floating-point unit to flush-to-zero and
// denormals-are-zero, runs the program, and turns every kind of end into the
// exit status and standard-error text the users' scripts rely on.
#include <fcntl.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/errors.hpp"
#include "inversion/main_program.hpp"

namespace {

// Opens each of standard input, output and error that the program was
// started without (`vorn >&-`) on /dev/null. Otherwise the first file the
// run opens, the log, would take the free descriptor and receive the
// console records too. False when /dev/null cannot be opened.
bool open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now: the lowest free one is fd.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

}  // namespace

int main() {
  if (!open_missing_standard_descriptors()) {
    // The log could land on a standard descriptor: do not run.
    std::fputs("FATAL error: /dev/null cannot be opened for a closed standard stream\n", stderr);
    return vorn::kFatalStopStatus;
  }
  // Flush-to-zero (bit 15) and denormals-are-zero (bit 6) for the whole run.
  // Set before any other thread exists: the OpenMP threads, created later by
  // this thread, start with a copy of its floating-point control word, so
  // every thread rounds alike. The thread count comes from OMP_NUM_THREADS
  // (every core when unset), read by the OpenMP runtime.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
  // SIGTERM and SIGINT end the run as their default action does, also
  // while a library that catches them is at work: the run watches for them
  // from its start, before any other thread exists.
  std::string err;
  const int status = vorn::run_program(err, vorn::Cancels::Watched);
  if (!err.empty()) std::fputs(err.c_str(), stderr);
  return status;
}
