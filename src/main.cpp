// Entry point: switches the floating-point unit to flush-to-zero and
// denormals-are-zero, runs the program, and turns every kind of end into the
// exit status and standard-error text the users' scripts rely on.
#include <xmmintrin.h>

#include <cstdio>
#include <exception>
#include <new>

#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "inversion/main_program.hpp"

int main() {
  // Flush-to-zero (bit 15) and denormals-are-zero (bit 6) for the whole run.
  // Set before any other thread exists: the OpenMP threads, created later by
  // this thread, start with a copy of its floating-point control word, so
  // every thread rounds alike. The thread count comes from OMP_NUM_THREADS
  // (every core when unset), read by the OpenMP runtime.
  _mm_setcsr(_mm_getcsr() | 0x8040u);
  try {
    vorn::main_program();
    // A log whose last records cannot be written out ends with status 38.
    return vorn::close_all_output();
  } catch (const vorn::FatalStop& stop) {
    // A stop ends with status 0 unless the last records could not be written.
    const int status = vorn::close_all_output();
    std::fprintf(stderr, "%s\n", stop.stop_text.c_str());
    return status;
  } catch (const vorn::IoFailure& failure) {
    vorn::close_all_output();
    std::fprintf(stderr, "%s\n", failure.what());
    return failure.status;
  } catch (const std::bad_alloc&) {
    vorn::close_all_output();
    std::fprintf(stderr, "error 41: insufficient memory for an allocation\n");
    return vorn::kOutOfMemory;
  } catch (const std::exception& error) {
    // A broken internal contract: report it rather than abort, so that the
    // log and the result files still end after their last complete record.
    vorn::close_all_output();
    std::fprintf(stderr, "internal error: %s\n", error.what());
    return 70;
  }
}
