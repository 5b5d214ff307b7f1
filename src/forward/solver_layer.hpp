// Sparse direct solver for the complex symmetric conductance matrix.
//
// A small phase-driven interface over sequential MUMPS (complex double):
//   phase 11  fill-reducing ordering and symbolic analysis,
//   phase 22  numerical factorisation,
//   phase 33  solution of one or more right-hand sides with at most
//             iparm(8) steps of iterative refinement (MUMPS refines a
//             single right-hand side itself; several are refined by the
//             layer, as MUMPS leaves them unrefined),
//   phase -1  release of the factors and of all internal memory.
// The matrix arrives as the upper triangle stored by rows (1-based row
// pointers and column numbers, as SparseMatrix holds it). Rows may hold a
// column twice or out of order (advanced mesh input); the layer builds its
// own sorted copy without repeats, adding the values of repeated positions.
//
// Ordering: a METIS nested-dissection ordering of the node graph, handed to
// MUMPS as its pivot order (MUMPS as packaged here has no METIS of its own).
// A matrix without any fixed-potential node is singular (its rows sum to
// zero); null-pivot detection grounds one node, so potential differences,
// and with them every four-electrode transfer impedance, stay right.
//
// Error codes (0 = success):
//   -1  inconsistent input (bad pattern, bad order n, phase out of order) or
//       any unclassified failure of the solver;
//   -2  not enough memory (allocation failure, memory cap too small, or a
//       workspace still too small after enlarging it);
//   -4  the matrix is numerically singular (zero pivot in the factorisation).
// The callers' failure report writes the codes' messages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/types.hpp"

namespace vorn {

// Whether this build runs the BLAS of large factorisations on the program's
// threads (CMake option VORN_THREADED_FACTORISATION, off by default: it makes
// the last bits of the results depend on the thread count). Every other
// solver phase, and every factorisation otherwise, runs on one thread.
bool threaded_factorisation();

// Phases of a solver call.
inline constexpr std::int32_t kPhaseAnalyse = 11;
inline constexpr std::int32_t kPhaseFactorise = 22;
inline constexpr std::int32_t kPhaseSolve = 33;
inline constexpr std::int32_t kPhaseRelease = -1;

// Error codes of a solver call.
inline constexpr std::int32_t kSolverInputError = -1;
inline constexpr std::int32_t kSolverNoMemory = -2;
inline constexpr std::int32_t kSolverZeroPivot = -4;

// The solver's settings, 64 entries; entry k (1-based) is iparm[k - 1].
// Read by the layer:
//   entry 1  0: entries 2, 5 and 8 are not read (nested dissection, computed
//            by the layer; at most two refinement steps); any other value:
//            they are
//   entry 2  fill-reducing ordering: 2 nested dissection (METIS),
//            0 minimum degree (AMD), any other value the solver's own choice
//   entry 5  1: the analysis takes the ordering from `perm` (an earlier
//            analysis of the same pattern wrote it there) instead of
//            computing one; entry 2 is then not read
//   entry 8  at most this many steps of iterative refinement in a solve
// Entry 10 (pivot perturbation) and entry 60 (in-core working) are not
// read: small pivots are handled by threshold pivoting with null-pivot
// detection, and the factors are always kept in memory.
// Written by the layer (report entries):
//   entry 7  refinement steps done by the last solve (with several
//            right-hand sides: the most done for any of them)
//   entry 14 null pivots found by the factorisation
//   entry 18 entries in the factors (after the factorisation)
using SolverSettings = std::array<std::int32_t, 64>;

// The settings of a forward solution: all 0, then entries 1 to 20 =
// 1, 2, 0, 0, 0, 0, 6, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, -1, 0, 0 (values given,
// nested dissection, pivot perturbation 1e-8, report of the factor size),
// entry 60 (in-core working) 0.
void set_solver_settings(SolverSettings& iparm);

// Right-hand sides held column by column in compressed form, 1-based:
// column j has its entries at positions col_start[j] - 1 .. col_start[j+1] - 2
// of rows / values (rows numbered from 1). The arrays belong to the caller.
struct SparseColumns {
  const std::int32_t* col_start = nullptr;  // nrhs + 1 entries, col_start[0] = 1
  const std::int32_t* rows = nullptr;
  const cplx* values = nullptr;
};

// The solver's internal handle: the ordering, the matrix copy and the
// factors of one forward solution. Owned by the caller; clear() drops
// whatever an earlier forward solution left (also one that ended on an
// error without a release), the destructor does the same.
class SolverHandle {
 public:
  SolverHandle();
  ~SolverHandle();
  SolverHandle(const SolverHandle&) = delete;
  SolverHandle& operator=(const SolverHandle&) = delete;
  SolverHandle(SolverHandle&&) noexcept;
  SolverHandle& operator=(SolverHandle&&) noexcept;
  void clear();
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend std::int32_t solver_call(SolverHandle&, std::int32_t, std::int32_t, const cplx*,
                                  const std::int32_t*, const std::int32_t*, std::int32_t*,
                                  std::int32_t, SolverSettings&, const cplx*, cplx*,
                                  const SparseColumns*);
};

// One solver call; returns the error code (0 on success).
//   n                   order of the matrix (number of nodes)
//   values, row_start, col_index
//                       the upper triangle by rows (phases 11 and 22 read the
//                       values; phase 33 and -1 ignore all three)
//   perm                n entries: phase 11 writes the fill-reducing ordering
//                       (perm[i] = pivot position, from 1, of node i + 1),
//                       or with entry 5 = 1 reads it (it must be a
//                       permutation of 1..n, else -1); no other phase reads
//                       or writes it
//   nrhs, rhs, solution phase 33: nrhs right-hand sides, column-major n by
//                       nrhs; the solutions go to `solution` (n by nrhs);
//                       rhs may be the same array as solution (solved in
//                       place); with `sparse` the right-hand sides come from
//                       it and rhs is not read
// Calls out of order (a solve before a factorisation, ...) return -1.
std::int32_t solver_call(SolverHandle& handle, std::int32_t phase, std::int32_t n,
                         const cplx* values, const std::int32_t* row_start,
                         const std::int32_t* col_index, std::int32_t* perm, std::int32_t nrhs,
                         SolverSettings& iparm, const cplx* rhs, cplx* solution,
                         const SparseColumns* sparse = nullptr);

// Orderings computed by the graph library (METIS) in this process so far.
std::int64_t orderings_computed();

// Test hook: `hook` (null for none) is called by every analysis that
// computes a nested-dissection ordering, right before the graph library,
// while termination requests are held.
void set_ordering_hook(void (*hook)());

// Test hook: after `skip` further calls of `phase` have done their work, the
// next `times` calls of it return `code` instead (a release still frees the
// memory before returning the code). A code of 0 removes a pending
// injection.
void inject_solver_error(std::int32_t phase, std::int32_t code, std::int32_t skip = 0, std::int32_t times = 1);

// Test hook: after `skip` further solves have done their work, the next
// `times` solves succeed and then leave a value that is not a number in the
// first entry of their solution. A `times` of 0 removes a pending one.
void inject_not_a_number(std::int32_t skip = 0, std::int32_t times = 1);

}  // namespace vorn
