// Threads of the run.
//
// The program's own parallel loops (the Jacobian, the model-update solve,
// the roughness product) and the BLAS under the sparse solver share one
// OpenMP thread pool. Its size comes from OMP_NUM_THREADS and, when that is
// unset, is every core the process may run on; 1 gives a single-threaded
// run. Every parallel loop splits its work so that no sum's order depends
// on the number of threads: results are the same bits for any count.
#pragma once

namespace vorn {

// Threads that a parallel loop started now would use (at least 1).
int thread_count();

// Sets the thread count of later parallel loops and of the BLAS; values
// below 1 count as 1. For tests and benchmarks: a run takes its count from
// the environment.
void set_thread_count(int threads);

// For its life, parallel regions started without a count of their own -
// the BLAS's in particular - use `threads` threads (at least 1); the count
// before returns at its end.
class ThreadScope {
 public:
  explicit ThreadScope(int threads);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  int previous_;
};

}  // namespace vorn
