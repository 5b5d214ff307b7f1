/*
 * Thin layer over the OpenMP runtime's thread setting; ThreadScope reads the old count in its
 * initialiser, before its body overwrites it.
 */
#include "common/threads.hpp"

#include <omp.h>

namespace vorn {

int thread_count() {
  const int n = omp_get_max_threads();
  return n < 1 ? 1 : n;
}

void set_thread_count(int threads) { omp_set_num_threads(threads < 1 ? 1 : threads); }

ThreadScope::ThreadScope(int threads) : previous_(thread_count()) { set_thread_count(threads); }

ThreadScope::~ThreadScope() { set_thread_count(previous_); }

}  // namespace vorn
