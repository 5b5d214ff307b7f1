/*
 * Turns a conductivity model into one potential column per electrode. solve_poles drives the work:
 * assemble_conductance fills the upper triangle, solver_call analyses and factorises it, and one
 * solve takes the sources together. With singularity removal that solve yields just the secondary
 * part, driven by assemble_contrast and secondary_source, and the primary potential is added at
 * the end. ForwardState carries buffers and the ordering from call to call, so calls sharing one
 * must not overlap. A non-zero solver code goes through report_solver_failure and ends the call.
 */
#include "forward/assembly.hpp"

#include <algorithm>
#include <complex>
#include <stdexcept>
#include <string_view>

#include "common/record_writer.hpp"
#include "forward/element_matrices.hpp"
#include "input/stopwatch.hpp"

namespace vorn {

namespace {

constexpr std::string_view support_contact = VORN_SUPPORT_CONTACT;
constexpr int kMaxNodesPerElement = 6;
// Refinement steps allowed in every solve.
constexpr std::int32_t kRefinementSteps = 2;

}  // namespace

void assemble_conductance(const Mesh& mesh, SparseMatrix& matrix,
                          const std::vector<cplx>& log_sigma, Stopwatch& timing) {
  timer(timing, "ele0");
  std::fill(matrix.kmat.begin(), matrix.kmat.end(), cplx(0.0, 0.0));
  const int npe = mesh.nodes_per_element;
  const std::int32_t* row_start = matrix.row_start.data();
  const std::int32_t* col_index = matrix.col_index.data();
  cplx* kmat = matrix.kmat.data();
  double ke[kMaxNodesPerElement * kMaxNodesPerElement];
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    const cplx c = std::exp(log_sigma[e]);
    element_matrix(ke, mesh, e);
    for (int j = 0; j < npe; ++j) {
      const std::int32_t a = mesh.node_of(e, j);
      for (int k = 0; k < npe; ++k) {
        const std::int32_t b = mesh.node_of(e, k);
        if (j == k) {
          // The diagonal opens its row, so it needs no search. An off-diagonal pair is stored
          // once: for nodes 7 and 3 the term goes to row 3, column 7, and the mirrored pass adds
          // nothing.
          kmat[row_start[a - 1] - 1] += ke[j + j * npe] * c;
        } else if (a < b) {
          // First entry of row a after its diagonal whose column is b.
          for (std::int32_t p = row_start[a - 1]; p < row_start[a] - 1; ++p) {
            // row_start is 1-based, so its value used as a 0-based index already points past the
            // diagonal: with bounds 5 and 9 the diagonal is at 4 and p runs over 5, 6 and 7.
            if (col_index[p] == b) {
              kmat[p] += ke[j + k * npe] * c;
              break;
            }
          }
        }
      }
    }
  }
  for (std::int32_t n = 0; n < mesh.num_nodes; ++n) {
    // Must follow the element loop, or later contributions would stay unscaled: diagonal terms 2
    // and 3 have to give 5e10. That outweighs the row's couplings and holds the node's potential
    // near zero.
    if (mesh.node_bc[n] == 1) kmat[row_start[n] - 1] *= kFixedNodePenalty;
  }
  timer(timing, "ele1");
}

namespace {

// Pattern of all element couplings (both triangles, each row ascending),
// through a node-to-element index: linear in the mesh size.
void build_contrast_pattern(const Mesh& mesh, ContrastMatrix& contrast) {
  const std::int32_t nn = mesh.num_nodes;
  const std::int32_t ne = mesh.num_elements;
  const int npe = mesh.nodes_per_element;
  std::vector<std::int64_t> elem_start(static_cast<std::size_t>(nn) + 1, 0);
  for (std::int32_t e = 0; e < ne; ++e) {
    for (int k = 0; k < npe; ++k) ++elem_start[mesh.node_of(e, k)];
  }
  // The 1-based node number put each count one slot up, so the running sum yields 0-based starts:
  // counts 2, 1, 3 are stored as 0, 2, 1, 3 and become 0, 2, 3, 6.
  for (std::int32_t n = 0; n < nn; ++n) elem_start[n + 1] += elem_start[n];
  std::vector<std::int32_t> node_elems(static_cast<std::size_t>(elem_start[nn]));
  {
    std::vector<std::int64_t> fill(elem_start.begin(), elem_start.end() - 1);
    for (std::int32_t e = 0; e < ne; ++e) {
      for (int k = 0; k < npe; ++k) {
        // Elements come in ascending order, so a repeat within one element can only be the entry
        // written last; comparing with that one is enough.
        const std::int32_t n = mesh.node_of(e, k) - 1;
        // An element naming a node twice is listed once for it.
        if (fill[n] == elem_start[n] || node_elems[fill[n] - 1] != e) node_elems[fill[n]++] = e;
      }
    }
    // Slots counted for a repeated node stay unused. They are marked -1 because their initial 0
    // would read as element 0.
    for (std::int32_t n = 0; n < nn; ++n) {
      for (std::int64_t p = fill[n]; p < elem_start[n + 1]; ++p) node_elems[p] = -1;
    }
  }

  contrast.row_start.assign(static_cast<std::size_t>(nn) + 1, 0);
  contrast.col.clear();
  contrast.col.reserve(static_cast<std::size_t>(nn) * 16);
  std::vector<std::int32_t> mark(static_cast<std::size_t>(nn), -1);
  for (std::int32_t n = 0; n < nn; ++n) {
    const std::size_t first = contrast.col.size();
    for (std::int64_t p = elem_start[n]; p < elem_start[n + 1]; ++p) {
      const std::int32_t e = node_elems[p];
      if (e < 0) continue;
      for (int k = 0; k < npe; ++k) {
        const std::int32_t m = mesh.node_of(e, k) - 1;
        // mark[m] holds the last row that listed m, so a neighbour shared by several elements
        // enters a row once and nothing is cleared between rows. Node n lists itself too, which
        // gives the diagonal.
        if (mark[m] != n) {
          mark[m] = n;
          contrast.col.push_back(m);
        }
      }
    }
    // assemble_contrast finds its entries by binary search, which needs ascending columns.
    std::sort(contrast.col.begin() + static_cast<std::ptrdiff_t>(first), contrast.col.end());
    contrast.row_start[n + 1] = static_cast<std::int64_t>(contrast.col.size());
  }
  contrast.col.shrink_to_fit();
  contrast.value.assign(contrast.col.size(), cplx(0.0, 0.0));
  // Set last: these counts tell assemble_contrast that the pattern exists, so an allocation that
  // throws above leaves it to be built again.
  contrast.num_nodes = nn;
  contrast.num_elements = ne;
}

}  // namespace

void assemble_contrast(const Mesh& mesh, const std::vector<cplx>& log_sigma, double sigma_ref,
                       ContrastMatrix& contrast) {
  // The two counts alone identify the pattern, so a ContrastMatrix must stay with one mesh; a
  // later model on that mesh refills only the values.
  if (contrast.num_nodes != mesh.num_nodes || contrast.num_elements != mesh.num_elements) {
    build_contrast_pattern(mesh, contrast);
  }
  std::fill(contrast.value.begin(), contrast.value.end(), cplx(0.0, 0.0));
  const int npe = mesh.nodes_per_element;
  double ke[kMaxNodesPerElement * kMaxNodesPerElement];
  const std::int32_t* col = contrast.col.data();
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    // An element whose conductivity equals sigma_ref adds zero, so the source arises only where
    // the model departs from the reference.
    const cplx d = std::exp(log_sigma[e]) - sigma_ref;
    element_matrix(ke, mesh, e);
    for (int k = 0; k < npe; ++k) {
      const std::int32_t a = mesh.node_of(e, k) - 1;
      const std::int32_t* row_begin = col + contrast.row_start[a];
      const std::int32_t* row_end = col + contrast.row_start[a + 1];
      for (int l = 0; l < npe; ++l) {
        const std::int32_t b = mesh.node_of(e, l) - 1;
        // The search always hits, because the pattern holds every node pair of each element. Both
        // triangles are filled, so secondary_source can multiply whole rows.
        const std::int32_t* p = std::lower_bound(row_begin, row_end, b);
        contrast.value[static_cast<std::size_t>(p - col)] += d * ke[k + l * npe];
      }
    }
  }
}

void secondary_source(const ContrastMatrix& contrast, const double* v_primary, cplx* rhs) {
  const std::int32_t* col = contrast.col.data();
  const cplx* value = contrast.value.data();
  for (std::int32_t a = 0; a < contrast.num_nodes; ++a) {
    // The primary potential is real, so two real sums replace the complex products.
    double re = 0.0, im = 0.0;
    for (std::int64_t p = contrast.row_start[a]; p < contrast.row_start[a + 1]; ++p) {
      const double v = v_primary[col[p]];
      re += value[p].real() * v;
      im += value[p].imag() * v;
    }
    rhs[a] = cplx(-re, -im);
  }
}

void report_solver_failure(std::int32_t phase, std::int32_t code) {
  static const Layout kReordering("(' ','Reordering completed')");
  static const Layout kFactorisation("(' ','Factorisation completed')");
  static const Layout kSolve("(' ','Solve completed')");
  static const Layout kDetected("(' ','The following error was detected ',I10)");
  static const Layout kFlag("(' ','Error in Pardiso call:  error flag = ',I10)");
  static const Layout kNoMemory("(' ','Not enough memory for Pardiso call')");
  static const Layout kNoOutOfCore(
      "(' ','Not enough out of core memory for Pardiso call - ','Increase out of core memory "
      "available by typing ','SET MKL_PARDISO_OOC_MAX_CORE_SIZE = N',/,TR2,'at the command "
      "line, where N is memory available in Mb',' (default is 2000Mb)')");
  static const Layout kOutOfCoreOpen(
      "(' ','Problems opening Pardiso out of core memory files',' - check disk space')");
  static const Layout kOutOfCoreIo(
      "(' ','Read/write problems with Pardiso out of core ','memory files - check disk area "
      "for conflicts')");
  static const Layout kOther("(' ','Error in Pardiso call -','report error flag to ',A)");

  // A failed release has no completion line, so its report starts at the error flag.
  const Layout* phase_line = phase == kPhaseAnalyse     ? &kReordering
                             : phase == kPhaseFactorise ? &kFactorisation
                             : phase == kPhaseSolve     ? &kSolve
                                                        : nullptr;
  if (phase_line != nullptr) {
    say(Dest::Log, *phase_line);
    say(Dest::Log, kDetected, {code});
  }
  say(Dest::LogThenConsole, kFlag, {code});
  switch (code) {
    case -2: say(Dest::LogThenConsole, kNoMemory); break;
    case -9: say(Dest::LogThenConsole, kNoOutOfCore); break;
    case -10: say(Dest::LogThenConsole, kOutOfCoreOpen); break;
    case -11: say(Dest::LogThenConsole, kOutOfCoreIo); break;
    default: say(Dest::LogThenConsole, kOther, {support_contact}); break;
  }
}

std::int32_t solve_poles(const Mesh& mesh, const Electrodes& electrodes, SparseMatrix& matrix,
                         const std::vector<cplx>& log_sigma, bool remove_singularity,
                         Stopwatch& timing, ForwardState& state) {
  const std::int32_t num_sources = electrodes.num_electrodes;
  // Without electrodes nothing is assembled, timed or solved, and the state stays as it was.
  if (num_sources < 1) return 0;
  const std::int32_t nn = mesh.num_nodes;
  const std::size_t column_size = static_cast<std::size_t>(nn);
  for (std::int32_t s = 0; s < num_sources; ++s) {
    const std::int32_t node = electrodes.elec_node[s];
    if (node < 1 || node > nn) throw std::out_of_range("electrode node outside the mesh");
  }
  if (state.pole_potential.size() < column_size * num_sources) {
    state.pole_potential.assign(column_size * num_sources, cplx(0.0, 0.0));
  }
  cplx* potential = state.pole_potential.data();

  assemble_conductance(mesh, matrix, log_sigma, timing);
  timer(timing, "for0");

  // Set-up of the solver for this forward solution. Nothing of an earlier
  // factorisation is kept but the ordering: the matrix pattern never
  // changes within a run, so the ordering of its first analysis is given to
  // every later one (the same pivots, and so the same bits, at a fraction
  // of the cost).
  state.solver.clear();
  const bool ordering_given = state.keep_ordering && state.ordering_nnz == matrix.nnz &&
                              state.perm.size() == column_size;
  if (!ordering_given) {
    state.perm.assign(column_size, 0);
    // Marks perm as unusable until the new analysis succeeds; after a failure the -1 remains, so
    // the next call starts a fresh ordering.
    state.ordering_nnz = -1;
  }
  set_solver_settings(state.iparm);
  SolverSettings& iparm = state.iparm;
  // This is iparm(5) in PARDISO's 1-based numbering: the analysis takes perm as its ordering. It
  // is set after the general settings so that they cannot overwrite it.
  if (ordering_given) iparm[4] = 1;

  for (const std::int32_t phase : {kPhaseAnalyse, kPhaseFactorise}) {
    const std::int32_t code =
        solver_call(state.solver, phase, nn, matrix.kmat.data(), matrix.row_start.data(),
                    matrix.col_index.data(), state.perm.data(), 1, iparm, nullptr, nullptr);
    if (code != 0) {
      report_solver_failure(phase, code);
      return code;
    }
    if (phase == kPhaseAnalyse) state.ordering_nnz = matrix.nnz;
  }

  // Right-hand sides of all sources, solved together. The unit currents at
  // the electrode nodes serve the plain pole potentials, and with
  // singularity removal the plain set that the Jacobian needs.
  std::vector<std::int32_t> unit_start(static_cast<std::size_t>(num_sources) + 1);
  std::vector<cplx> unit_values(static_cast<std::size_t>(num_sources), cplx(1.0, 0.0));
  // One entry per column in 1-based compressed form: three sources give 1, 2, 3, 4. The electrode
  // node numbers are 1-based too and serve directly as row numbers.
  for (std::int32_t s = 0; s <= num_sources; ++s) unit_start[s] = s + 1;
  const SparseColumns unit_sources{unit_start.data(), electrodes.elec_node.data(), unit_values.data()};
  // Solves the unit sources into `target` (num_nodes by num_sources).
  auto solve_unit_sources = [&](cplx* target) {
    // The sparse form leaves target unfilled before the solve. The dense form writes the unit
    // currents into it, as target is then both right-hand side and solution.
    const SparseColumns* sparse = &unit_sources;
    if (!state.sparse_unit_sources) {
      std::fill_n(target, column_size * num_sources, cplx(0.0, 0.0));
      for (std::int32_t s = 0; s < num_sources; ++s) {
        target[column_size * s + (electrodes.elec_node[s] - 1)] = cplx(1.0, 0.0);
      }
      sparse = nullptr;
    }
    return solver_call(state.solver, kPhaseSolve, nn, matrix.kmat.data(), matrix.row_start.data(),
                       matrix.col_index.data(), state.perm.data(), num_sources, iparm, target,
                       target, sparse);
  };

  iparm[7] = kRefinementSteps;
  std::int32_t code = 0;
  if (remove_singularity) {
    assemble_contrast(mesh, log_sigma, state.sigma_ref, state.contrast);
    state.v_primary.resize(column_size);
    // v_primary holds one column and is overwritten for each source. The right-hand sides go
    // straight into the potential columns, which the solve replaces by the secondary potentials.
    for (std::int32_t s = 0; s < num_sources; ++s) {
      primary_potential(mesh, electrodes.elec_node[s], state.sigma_ref, state.v_primary);
      secondary_source(state.contrast, state.v_primary.data(), potential + column_size * s);
    }
    code = solver_call(state.solver, kPhaseSolve, nn, matrix.kmat.data(), matrix.row_start.data(),
                       matrix.col_index.data(), state.perm.data(), num_sources, iparm, potential,
                       potential, nullptr);
    if (code == 0 && state.keep_plain_potential) {
      // The plain set feeds only the sensitivities; the factorisation alone
      // gives it to far better than they need, so it is not refined, which
      // keeps its cost to one solve of sparse right-hand sides.
      state.plain_potential.resize(column_size * num_sources);
      iparm[7] = 0;
      code = solve_unit_sources(state.plain_potential.data());
      iparm[7] = kRefinementSteps;
    }
  } else {
    code = solve_unit_sources(potential);
  }
  if (code != 0) {
    // Reported once, as the failure of the first source's solve.
    report_solver_failure(kPhaseSolve, code);
    return code;
  }
  // One "for" call per source: the first span holds the analysis, the
  // factorisation and the solve of all sources, the others follow it.
  timer(timing, "for1");
  // Keeps the count at one call per electrode: with three electrodes, two nearly empty spans
  // follow the one above.
  for (std::int32_t s = 1; s < num_sources; ++s) {
    timer(timing, "for0");
    timer(timing, "for1");
  }

  // The solves are done, so the factors can go. If the release fails under singularity removal,
  // the columns are left without their primary part.
  code = solver_call(state.solver, kPhaseRelease, nn, nullptr, nullptr, nullptr,
                     state.perm.data(), 1, iparm, nullptr, nullptr);
  if (code != 0) {
    report_solver_failure(kPhaseRelease, code);
    return code;
  }

  if (remove_singularity) {
    for (std::int32_t s = 0; s < num_sources; ++s) {
      // Computed a second time, since v_primary kept just the last source's column; being real, it
      // changes only the real part.
      primary_potential(mesh, electrodes.elec_node[s], state.sigma_ref, state.v_primary);
      cplx* column = potential + column_size * s;
      for (std::size_t n = 0; n < column_size; ++n) {
        column[n] = cplx(column[n].real() + state.v_primary[n], column[n].imag());
      }
    }
  }
  return 0;
}

}  // namespace vorn
