// Forward solution: the pole potential of every electrode for the current
// model and the predicted transfer impedances of a frame's readings.
//
// One forward solution assembles the conductance matrix once, factorises it
// once and solves the pole sources of all electrodes together (one unit
// current at each electrode node). With singularity removal the solve
// finds only the secondary potential, driven by the contrast between the
// model and a uniform half-space of conductivity sigma_ref whose analytic
// (primary) potential is added afterwards; this keeps the singular
// 1/r potential out of the finite-element solution.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"
#include "forward/solver_layer.hpp"

namespace vorn {

// Sparse matrix of all element couplings, both triangles, rows ascending:
// the contrast matrix K_d = sum_e (exp(log_sigma(e)) - sigma_ref) K_e that
// turns a primary potential into the secondary source.
struct ContrastMatrix {
  std::int32_t num_nodes = -1;     // mesh the pattern was built for
  std::int32_t num_elements = -1;
  std::vector<std::int64_t> row_start;  // 0-based, num_nodes + 1
  std::vector<std::int32_t> col;        // 0-based node numbers
  std::vector<cplx> value;
};

// Forward work arrays of the run, owned by the main program.
struct ForwardState {
  // Complex potential of every node for a unit current at each electrode:
  // num_nodes by num_electrodes, column by column. Allocated and cleared
  // by the main program; every forward solution rewrites it.
  std::vector<cplx> pole_potential;
  // Primary potential of one source (singularity removal), num_nodes.
  std::vector<double> v_primary;
  // Fill-reducing ordering of the matrix pattern, num_nodes: computed by
  // the first analysis and, while keep_ordering is set, given to every
  // later one. ordering_nnz is the number of stored entries of the pattern
  // it belongs to (-1 while there is none).
  std::vector<std::int32_t> perm;
  std::int64_t ordering_nnz = -1;
  // Clear to compute the ordering at every analysis (a check that both
  // give the same bits).
  bool keep_ordering = true;
  // The solver's handle and settings (from the analysis of a forward
  // solution to the release after its solve).
  SolverHandle solver;
  SolverSettings iparm{};
  // Singularity removal: reference conductivity of the last forward
  // solution and the contrast matrix (pattern built once per mesh).
  double sigma_ref = 0.0;
  ContrastMatrix contrast;
  // Unit-current right-hand sides: set true to hand them to the solver as
  // sparse columns (the default).
  bool sparse_unit_sources = true;
  // Singularity removal only: when set, every forward solution also solves
  // the plain unit source of every electrode on the same factorisation into
  // plain_potential (num_nodes by num_electrodes, column by column), the
  // potential side of the Jacobian. A forward solution that fails leaves it
  // as it leaves pole_potential. Not computed (and left empty) otherwise.
  bool keep_plain_potential = false;
  std::vector<cplx> plain_potential;

  // The potentials the Jacobian takes for the potential electrodes: the
  // plain set when this state keeps one, else the pole potentials.
  const std::vector<cplx>& potential_side(bool remove_singularity) const {
    return remove_singularity && keep_plain_potential ? plain_potential : pole_potential;
  }
};

// Error code of a forward solution whose solver calls succeeded but whose
// computed data or pole potentials are not all finite numbers (a model
// driven far outside the range of the arithmetic); not a solver code.
inline constexpr std::int32_t kSolutionNotFinite = -100;

// Predicts z_calc(i), i < readings.num_meas, for the model log_sigma and
// fills state.pole_potential. Returns solve_error: 0 on success, otherwise
// the solver's error code, or kSolutionNotFinite, already reported to the
// log and the console; z_calc is then all zero. matrix.kmat receives the
// assembled matrix.
std::int32_t forward_solution(const Mesh& mesh, const Electrodes& electrodes, SparseMatrix& matrix,
                              const std::vector<cplx>& log_sigma, Readings& readings,
                              bool remove_singularity, Stopwatch& timing, ForwardState& state);

// Reference conductivity of the model: exp(S / W) with S = sum w_e Re
// log_sigma(e) and W = sum w_e, w_e = ((x2-x1)(y3-y1) - (x3-x1)(y2-y1))
// * 0.5 * (z4-z1) over the first four nodes of each element; 0.95 times
// that value when every element lies within 1e-6 of it (a uniform model).
// Weights that sum to zero fall back on the plain mean of Re log_sigma.
double reference_sigma(const Mesh& mesh, const std::vector<cplx>& log_sigma);

// Potential of a unit current at node `source_node` (1-based) in a uniform
// half-space of conductivity sigma_ref with its surface at z = 0:
// (1/r + 1/r') / (4 pi sigma_ref), r' the distance to the mirror image of
// the source. 0 at the source node itself and at any node where r or r'
// is 0. v_primary receives num_nodes values.
void primary_potential(const Mesh& mesh, std::int32_t source_node, double sigma_ref,
                       std::vector<double>& v_primary);

}  // namespace vorn
