// Assembly of the conductance matrix and the pole solves of a forward
// solution, with the report of a solver failure.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"
#include "forward/forward_solution.hpp"

namespace vorn {

// Penalty factor on the diagonal of a fixed-potential node.
inline constexpr double kFixedNodePenalty = 1e10;

// Assembles matrix.kmat for the conductivities exp(log_sigma), timed as one
// call of the "ele" category: kmat cleared; per element its matrix for unit
// conductivity times its conductivity, the diagonal terms into the first
// entry of their rows, each coupling a < b into the first entry of row a
// (after the diagonal) whose column is b, dropped when the row has none;
// then the diagonal of every node with node_bc 1 multiplied by the penalty.
void assemble_conductance(const Mesh& mesh, SparseMatrix& matrix,
                          const std::vector<cplx>& log_sigma, Stopwatch& timing);

// Builds the pattern of all element couplings once per mesh and fills the
// contrast matrix sum_e (exp(log_sigma(e)) - sigma_ref) K_e.
void assemble_contrast(const Mesh& mesh, const std::vector<cplx>& log_sigma, double sigma_ref,
                       ContrastMatrix& contrast);

// Secondary source of a primary potential: rhs = -K_d v_primary
// (num_nodes entries). Fixed nodes receive their terms like any other node.
void secondary_source(const ContrastMatrix& contrast, const double* v_primary, cplx* rhs);

// Writes the report of a failed solver phase (11, 22, 33 or -1) with its
// error code to the log and the console.
void report_solver_failure(std::int32_t phase, std::int32_t code);

// Solves the pole sources of all electrodes of one forward solution into
// state.pole_potential (column s for a unit current at the node of
// electrode s), on one assembly, analysis and factorisation and one solve
// of all sources together; with singularity removal (state.sigma_ref set)
// each column is the secondary potential plus the primary potential.
// Timing: one "ele" call for the assembly and one "for" call per electrode,
// the first holding the analysis and factorisation. Returns 0 or the error
// code of the failed phase (reported; no later phase runs, no release).
std::int32_t solve_poles(const Mesh& mesh, const Electrodes& electrodes, SparseMatrix& matrix,
                         const std::vector<cplx>& log_sigma, bool remove_singularity,
                         Stopwatch& timing, ForwardState& state);

}  // namespace vorn
