// Assembly, singularity removal and the forward solution: the assembly
// rules on a hand-made pattern, the contrast-matrix source against the
// element-by-element source, batched pole solves against one solve per
// electrode, reciprocity, a floating mesh, a homogeneous half-space, the
// reference conductivity and primary potential, and the solver failure
// report byte for byte.
#include "forward/forward_solution.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <complex>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/record_writer.hpp"
#include "forward/assembly.hpp"
#include "forward/element_matrices.hpp"
#include "forward/matrix_pattern.hpp"
#include "forward/solver_layer.hpp"
#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

using testing::BoxMeshSpec;

// Largest modulus of n values, 0 for an empty or all-zero range. The zero result matters to
// callers that use it as a scale, since a strict "less than zero" can't hold; they put a floor of
// 1e-300 under it.
double max_abs(const cplx* v, std::size_t n) {
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(v[i]));
  return m;
}

double max_diff(const cplx* a, const cplx* b, std::size_t n) {
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// A box mesh with its matrix pattern, a model and surface electrodes.
struct Problem {
  BoxMeshSpec spec;
  Mesh mesh;
  SparseMatrix matrix;
  std::vector<cplx> log_sigma;
  Electrodes electrodes;
  Readings readings;
  // Call counts add up over successive run() calls, so a test either expects multiples or resets
  // this to an empty Stopwatch.
  Stopwatch timing;
  ForwardState state;

  // Default model is ln(0.01) in each element with no phase. The random one spreads the real part
  // by up to 1.5 either way, conductivities of about 0.0022 to 0.045, and the imaginary part by up
  // to 0.02. Equal seeds give equal models, which lets two Problems be compared.
  void build(bool random_model, unsigned seed = 1) {
    mesh = testing::make_box_mesh(spec);
    build_pattern(mesh, matrix);
    log_sigma.assign(static_cast<std::size_t>(mesh.num_elements), cplx(std::log(0.01), 0.0));
    if (random_model) {
      std::mt19937 rng(seed);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      for (cplx& ls : log_sigma) ls = cplx(std::log(0.01) + 1.5 * u(rng), 0.02 * u(rng));
    }
  }
  // Electrodes on the top face at grid points (i, j).
  void electrodes_at(const std::vector<std::pair<int, int>>& points) {
    const int top = static_cast<int>(spec.zs.size()) - 1;
    electrodes.num_electrodes = static_cast<std::int32_t>(points.size());
    electrodes.elec_node.clear();
    for (const auto& [i, j] : points) {
      electrodes.elec_node.push_back(testing::grid_node(spec, mesh, i, j, top));
    }
    electrodes.elec_label.assign(2 * points.size(), 0);
    // One column of num_nodes values per electrode, column after column: the potential at node n
    // from electrode s, both from 1, is at (n - 1) + num_nodes * (s - 1).
    state.pole_potential.assign(points.size() * static_cast<std::size_t>(mesh.num_nodes),
                                cplx(0.0, 0.0));
  }
  // Readings (C+, C-, P+, P-), electrode numbers from 1.
  void readings_of(const std::vector<std::array<int, 4>>& list) {
    // Starting from an empty Readings keeps a second call from appending to the earlier list.
    readings = Readings{};
    readings.num_lines = readings.num_meas = static_cast<std::int32_t>(list.size());
    for (const auto& r : list) {
      readings.c_plus.push_back(r[0]);
      readings.c_minus.push_back(r[1]);
      readings.p_plus.push_back(r[2]);
      readings.p_minus.push_back(r[3]);
    }
    readings.z_calc.assign(list.size(), cplx(0.0, 0.0));
  }
  // Returns 0 on success, otherwise the code of the failure. Results stay in state.pole_potential
  // and readings.z_calc.
  std::int32_t run(bool remove_singularity) {
    return forward_solution(mesh, electrodes, matrix, log_sigma, readings, remove_singularity,
                            timing, state);
  }
};

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console().capture(&console_text_);
  }
  // The capture points into this fixture's string, so it is taken off before the string is
  // destroyed.
  void TearDown() override { console().capture(nullptr); }
  std::string console_text_;
};

// ---------------------------------------------------------------------------
// Assembly rules

TEST_F(ForwardTest, AssemblyFollowsThePatternItIsGiven) {
  // Two tetrahedra sharing the face 2-3-4, a sixth node in no element.
  Mesh mesh;
  mesh.num_nodes = 6;
  mesh.num_elements = 2;
  mesh.nodes_per_element = 4;
  mesh.node_x = {0, 1, 0, 0, 1, 5};
  mesh.node_y = {0, 0, 1, 0, 1, 5};
  mesh.node_z = {0, 0, 0, 1, 1, 5};
  mesh.elem_nodes = {1, 2, 3, 4, 2, 5, 3, 4};
  ASSERT_GT(tetra_orientation(mesh, 0), 0.0);
  ASSERT_GT(tetra_orientation(mesh, 1), 0.0);
  // Fixing a node multiplies its diagonal by 1e10 and leaves its couplings as they are. Node 4
  // shows this on a real diagonal; node 6 has no element, so its diagonal stays 0 however it is
  // scaled.
  mesh.node_bc = {0, 0, 0, 1, 0, 1};  // node 4 and the loose node 6 fixed
  const std::vector<cplx> log_sigma = {cplx(std::log(2.0), 0.1), cplx(std::log(0.5), -0.2)};

  // Rows as advanced input may give them: row 1 lacks column 4 and holds
  // column 3 twice, out of order; row 2 lists 5 before 3 and 4.
  SparseMatrix a;
  // Positions count from 1 and only the upper triangle is listed: row 1 has positions 1 to 4, row
  // 2 has 5 to 8, and the last entry, 15, is one past the end. A coupling goes to the first
  // matching column of its row; with no match it is dropped.
  a.row_start = {1, 5, 9, 11, 13, 14, 15};
  a.col_index = {1, 3, 2, 3, /**/ 2, 5, 3, 4, /**/ 3, 4, /**/ 4, 5, /**/ 5, /**/ 6};
  a.nnz = 14;
  a.kmat.assign(14, cplx(7.0, 7.0));  // stale values are cleared
  Stopwatch timing;
  assemble_conductance(mesh, a, log_sigma, timing);
  EXPECT_EQ(timing.n_calls[0], 1);

  // Full matrix from the element matrices (the plain reference).
  cplx k[6][6] = {};
  double ke[16];
  for (int e = 0; e < 2; ++e) {
    tetra_matrix(ke, mesh, e);
    const cplx c = std::exp(log_sigma[e]);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        // Element matrices are stored by columns, ke[i + 4 * j]. Both triangles are filled here,
        // so the expected values can be picked by row and column without regard to the pattern.
        k[mesh.node_of(e, i) - 1][mesh.node_of(e, j) - 1] += c * ke[i + 4 * j];
      }
    }
  }
  const cplx expected[14] = {k[0][0], k[0][2], k[0][1], 0.0,  // (1,4) dropped, 2nd (1,3) empty
                             k[1][1], k[1][4], k[1][2], k[1][3],
                             k[2][2], k[2][3],
                             k[3][3] * 1e10, k[3][4],
                             k[4][4],
                             0.0};  // a fixed node without elements keeps 0
  for (int p = 0; p < 14; ++p) {
    // Index 10 is the diagonal of fixed node 4, the one value scaled by 1e10, so its tolerance
    // grows by the same factor. The others are held to 1e-14 of the unscaled diagonal.
    EXPECT_LT(std::abs(a.kmat[p] - expected[p]), 1e-14 * std::abs(k[3][3]) * (p == 10 ? 1e10 : 1.0))
        << "position " << p + 1;
  }
  // Without this check, the zero expected for the missing column could simply mean that nodes 1
  // and 4 do not couple.
  EXPECT_NE(k[0][3], cplx(0.0, 0.0));  // the dropped coupling exists
}

// Element-by-element secondary source of one primary potential: the plain
// reference of the contrast matrix.
std::vector<cplx> source_by_elements(const Mesh& mesh, const std::vector<cplx>& log_sigma,
                                     double sigma_ref, const std::vector<double>& v) {
  std::vector<cplx> rhs(static_cast<std::size_t>(mesh.num_nodes));
  const int npe = mesh.nodes_per_element;
  double ke[36];
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    const cplx d = std::exp(log_sigma[e]) - sigma_ref;
    element_matrix(ke, mesh, e);
    for (int k = 0; k < npe; ++k) {
      double s = 0.0;
      for (int l = 0; l < npe; ++l) s += ke[k + l * npe] * v[mesh.node_of(e, l) - 1];
      rhs[mesh.node_of(e, k) - 1] -= d * s;
    }
  }
  return rhs;
}

TEST_F(ForwardTest, ContrastMatrixSourceEqualsTheElementSource) {
  for (const bool prisms : {false, true}) {
    SCOPED_TRACE(prisms ? "prisms" : "tetrahedra");
    Problem p;
    p.spec.xs = testing::graded_lines(-6, 6, 0, 1, 1.4);
    p.spec.ys = testing::graded_lines(-5, 5, 0, 1, 1.4);
    p.spec.zs = testing::graded_lines(-6, 0, 0, 0.7, 1.5);
    p.spec.prisms = prisms;
    p.spec.shuffle_nodes = true;
    p.build(true);
    const double sigma_ref = reference_sigma(p.mesh, p.log_sigma);
    // The contrast matrix depends on the model and the reference conductivity but not on the
    // source, so one assembly serves all three electrodes below. Each source then costs one
    // product with its primary potential.
    assemble_contrast(p.mesh, p.log_sigma, sigma_ref, p.state.contrast);
    std::vector<double> v;
    const int top = static_cast<int>(p.spec.zs.size()) - 1;
    for (const int i : {0, 3, 5}) {
      primary_potential(p.mesh, testing::grid_node(p.spec, p.mesh, i, 2, top), sigma_ref, v);
      const std::vector<cplx> expected = source_by_elements(p.mesh, p.log_sigma, sigma_ref, v);
      std::vector<cplx> rhs(expected.size());
      secondary_source(p.state.contrast, v.data(), rhs.data());
      // The two ways add the same terms in different orders, so they agree to rounding relative to
      // the largest source value and not bit for bit.
      EXPECT_LT(max_diff(rhs.data(), expected.data(), rhs.size()),
                1e-12 * max_abs(expected.data(), expected.size()));
    }
  }
}

// ---------------------------------------------------------------------------
// Forward solution

Problem small_problem(bool random_model) {
  Problem p;
  p.spec.xs = testing::graded_lines(-12, 12, 0, 1, 1.5);
  p.spec.ys = testing::graded_lines(-10, 10, 0, 1, 1.5);
  p.spec.zs = testing::graded_lines(-10, 0, 0, 0.5, 1.6);
  p.build(random_model);
  return p;
}

// Pole potentials solved one electrode at a time, each right-hand side
// formed as the one-source description has it.
std::vector<cplx> one_at_a_time(Problem& p, bool remove_singularity) {
  const std::int32_t nn = p.mesh.num_nodes;
  SolverHandle h;
  SolverSettings iparm;
  set_solver_settings(iparm);
  std::vector<std::int32_t> perm(static_cast<std::size_t>(nn));
  for (const std::int32_t phase : {kPhaseAnalyse, kPhaseFactorise}) {
    EXPECT_EQ(solver_call(h, phase, nn, p.matrix.kmat.data(), p.matrix.row_start.data(),
                          p.matrix.col_index.data(), perm.data(), 1, iparm, nullptr, nullptr),
              0);
  }
  const double sigma_ref = remove_singularity ? reference_sigma(p.mesh, p.log_sigma) : 0.0;
  std::vector<cplx> out(static_cast<std::size_t>(nn) * p.electrodes.num_electrodes);
  std::vector<double> v;
  for (std::int32_t s = 0; s < p.electrodes.num_electrodes; ++s) {
    const std::int32_t node = p.electrodes.elec_node[s];
    std::vector<cplx> rhs(static_cast<std::size_t>(nn));
    if (remove_singularity) {
      primary_potential(p.mesh, node, sigma_ref, v);
      rhs = source_by_elements(p.mesh, p.log_sigma, sigma_ref, v);
    } else {
      rhs[node - 1] = 1.0;
    }
    cplx* column = out.data() + static_cast<std::size_t>(nn) * s;
    // Pardiso takes this entry as the limit on iterative refinement steps; it is set again ahead
    // of each solve.
    iparm[7] = 2;
    EXPECT_EQ(solver_call(h, kPhaseSolve, nn, p.matrix.kmat.data(), p.matrix.row_start.data(),
                          p.matrix.col_index.data(), perm.data(), 1, iparm, rhs.data(), column),
              0);
    if (remove_singularity) {
      // With removal the solve gives only the secondary potential. Adding the primary one makes
      // the column a total potential, comparable with pole_potential.
      for (std::int32_t k = 0; k < nn; ++k) column[k] += v[k];
    }
  }
  return out;
}

TEST_F(ForwardTest, BatchedPoleSolvesEqualOneSolvePerElectrode) {
  struct Case {
    bool remove_singularity;
    bool sparse_sources;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.remove_singularity << c.sparse_sources);
    Problem p = small_problem(true);
    // Electrode 4 sits on the fixed side of the box; electrodes 2 and 5 share a node.
    p.electrodes_at({{3, 3}, {5, 4}, {7, 2}, {0, 4}, {5, 4}});
    p.readings_of({{1, 2, 3, 4}});
    p.state.sparse_unit_sources = c.sparse_sources;
    ASSERT_EQ(p.run(c.remove_singularity), 0);
    EXPECT_EQ(p.timing.n_calls[0], 1);
    // Calls are counted per electrode, not per batch or per distinct node: electrodes 2 and 5
    // share a node and still count as two.
    EXPECT_EQ(p.timing.n_calls[1], 5);
    const std::vector<cplx> expected = one_at_a_time(p, c.remove_singularity);
    for (int s = 0; s < 5; ++s) {
      const std::size_t nn = static_cast<std::size_t>(p.mesh.num_nodes);
      const cplx* got = p.state.pole_potential.data() + nn * s;
      const cplx* want = expected.data() + nn * s;
      // The floor keeps the bound above zero for a column of zeros: 1e-11 * 1e-300 is still a
      // positive double, so a difference of 0 passes.
      const double scale = std::max(max_abs(want, nn), 1e-300);
      EXPECT_LT(max_diff(got, want, nn), 1e-11 * scale) << "electrode " << s + 1;
    }
    // A source on a fixed node: the column is near zero without removal.
    if (!c.remove_singularity) {
      const std::size_t nn = static_cast<std::size_t>(p.mesh.num_nodes);
      // The fixed node's diagonal is 1e10 times larger, so a unit current there raises almost no
      // potential. With removal the same column keeps the primary potential added after the solve,
      // and the check would not hold.
      EXPECT_LT(max_abs(p.state.pole_potential.data() + 3 * nn, nn),
                1e-8 * max_abs(p.state.pole_potential.data(), nn));
    }
    // A second forward solution on the same state gives the same.
    const std::vector<cplx> first = p.state.pole_potential;
    ASSERT_EQ(p.run(c.remove_singularity), 0);
    // Exact equality: nothing left in the state by the first run may alter the second, not even in
    // the last bit.
    EXPECT_EQ(p.state.pole_potential, first);
    EXPECT_EQ(p.timing.n_calls[0], 2);
    EXPECT_EQ(p.timing.n_calls[1], 10);
  }
}

// With singularity removal an inverse job also keeps the plain pole
// potentials of the same matrix: the unit-source solution that a forward
// solution without singularity removal gives for the same model. It costs
// no extra "for" call, and nothing asks for it otherwise.
TEST_F(ForwardTest, PlainPolePotentialsAreTheUnitSourceSolutionOfTheSameMatrix) {
  Problem p = small_problem(true);
  p.electrodes_at({{3, 3}, {5, 4}, {7, 2}, {0, 4}});
  p.readings_of({{1, 2, 3, 4}});
  ASSERT_EQ(p.run(false), 0);
  const std::vector<cplx> unit_solution = p.state.pole_potential;

  ASSERT_EQ(p.run(true), 0);
  EXPECT_TRUE(p.state.plain_potential.empty()) << "computed without being asked for";
  const std::vector<cplx> removal = p.state.pole_potential;
  const cplx z_removal = p.readings.z_calc[0];

  p.state.keep_plain_potential = true;
  ASSERT_EQ(p.run(true), 0);
  // Three forward solutions of four electrodes make 12. The third also solved for the plain
  // potentials, so those solves leave the count unchanged.
  EXPECT_EQ(p.timing.n_calls[1], 12) << "one \"for\" call per electrode and forward solution";
  // Asking for the plain potentials must leave the main results bit for bit as they were.
  EXPECT_EQ(p.state.pole_potential, removal);
  EXPECT_EQ(p.readings.z_calc[0], z_removal);
  ASSERT_EQ(p.state.plain_potential.size(), unit_solution.size());
  const std::size_t nn = static_cast<std::size_t>(p.mesh.num_nodes);
  for (int s = 0; s < 4; ++s) {
    const cplx* got = p.state.plain_potential.data() + nn * s;
    const cplx* want = unit_solution.data() + nn * s;
    EXPECT_LT(max_diff(got, want, nn), 1e-12 * std::max(max_abs(want, nn), 1e-300)) << "electrode " << s + 1;
  }
  // Addresses are compared because the accessor must hand out the stored array itself: the plain
  // one for true, the pole one for false.
  EXPECT_EQ(&p.state.potential_side(true), &p.state.plain_potential);
  EXPECT_EQ(&p.state.potential_side(false), &p.state.pole_potential);

  // A failed solve leaves z_calc zero and reports once.
  inject_solver_error(kPhaseSolve, -2);
  EXPECT_EQ(p.run(true), -2);
  EXPECT_EQ(p.readings.z_calc[0], cplx(0.0, 0.0));
}

// The ordering of the first analysis serves every later forward solution
// of the same pattern: computed once, and the potentials are the same bits
// as when every forward solution computes its own.
TEST_F(ForwardTest, OrderingIsComputedOnceAndGivesTheSameBits) {
  for (const bool remove_singularity : {false, true}) {
    SCOPED_TRACE(remove_singularity);
    Problem kept = small_problem(true);
    Problem fresh = small_problem(true);
    fresh.state.keep_ordering = false;
    for (Problem* p : {&kept, &fresh}) {
      p->electrodes_at({{2, 3}, {4, 4}, {6, 3}, {8, 5}});
      p->readings_of({{1, 2, 3, 4}});
    }
    // The counter is shared by all Problems and both passes of the outer loop, so only differences
    // are meaningful.
    const std::int64_t before = orderings_computed();
    for (int k = 0; k < 3; ++k) {
      // A different model each time: only the pattern stays.
      for (Problem* p : {&kept, &fresh}) {
        // Real shifts of +0.3, -0.3, +0.3 bring the real part back to its start at the second
        // step. The imaginary part grows by 0.01 each time, so all three models still differ.
        for (cplx& ls : p->log_sigma) ls += cplx(0.3 * (k % 2 == 0 ? 1 : -1), 0.01);
      }
      const std::int64_t orderings = orderings_computed();
      ASSERT_EQ(kept.run(remove_singularity), 0);
      EXPECT_EQ(orderings_computed() - orderings, k == 0 ? 1 : 0);
      ASSERT_EQ(fresh.run(remove_singularity), 0);
      EXPECT_EQ(kept.state.perm, fresh.state.perm);
      // Comparing bytes is stricter than comparing values: 0.0 and -0.0 would count as different.
      EXPECT_EQ(std::memcmp(kept.state.pole_potential.data(), fresh.state.pole_potential.data(),
                            kept.state.pole_potential.size() * sizeof(cplx)),
                0);
      EXPECT_EQ(std::memcmp(&kept.readings.z_calc[0], &fresh.readings.z_calc[0], sizeof(cplx)), 0);
    }
    // One ordering from the Problem that keeps it, and three from the one that computes it afresh
    // for each of its solutions.
    EXPECT_EQ(orderings_computed() - before, 1 + 3);
  }
}

// A forward solution whose potentials are not all finite numbers is a failed
// one: its own report, kSolutionNotFinite, and z_calc all zero.
TEST_F(ForwardTest, PotentialsThatAreNotNumbersFailTheForwardSolution) {
  Problem p = small_problem(true);
  p.electrodes_at({{2, 3}, {4, 4}, {6, 3}, {8, 5}});
  p.readings_of({{1, 2, 3, 4}});
  console_text_.clear();
  inject_not_a_number(0, 1);
  EXPECT_EQ(p.run(false), kSolutionNotFinite);
  EXPECT_EQ(p.readings.z_calc[0], cplx(0.0, 0.0));
  EXPECT_EQ(console_text_, " Forward solution gives values that are not finite numbers\r\n");
  // The injected value acts on one forward solution only, and the failure leaves nothing in the
  // state that spoils the next.
  ASSERT_EQ(p.run(false), 0);
  EXPECT_TRUE(std::isfinite(p.readings.z_calc[0].real()));
}

TEST_F(ForwardTest, TransferImpedancesAreReciprocalAndAntisymmetric) {
  Problem p = small_problem(true);
  p.electrodes_at({{2, 3}, {4, 4}, {6, 3}, {8, 5}, {5, 7}});
  p.readings_of({{1, 2, 3, 4},    // C+ C- P+ P-
                 {3, 4, 1, 2},    // current and potential pairs exchanged
                 {2, 1, 3, 4},    // C+ and C- exchanged
                 {1, 5, 2, 1}});  // P- on a current electrode
  ASSERT_EQ(p.run(false), 0);
  const std::vector<cplx>& z = p.readings.z_calc;
  ASSERT_GT(std::abs(z[0]), 0.0);
  // Exchanging the pairs takes the values from different solved columns, so agreement is limited
  // by solver accuracy. Swapping C+ and C- below reuses the same columns with opposite signs,
  // hence the tighter 1e-12.
  EXPECT_LT(std::abs(z[1] - z[0]), 1e-9 * std::abs(z[0])) << z[0] << " " << z[1];
  EXPECT_LT(std::abs(z[2] + z[0]), 1e-12 * std::abs(z[0]));
  // z = ((V(P-,C-) + V(P+,C+)) - V(P-,C+)) - V(P+,C-) from the pole potentials.
  const std::size_t nn = static_cast<std::size_t>(p.mesh.num_nodes);
  // Potential at electrode a for current into electrode b, both numbered from 1.
  auto v = [&](int a, int b) {
    return p.state.pole_potential[static_cast<std::size_t>(p.electrodes.elec_node[a - 1] - 1) +
                                  nn * static_cast<std::size_t>(b - 1)];
  };
  // Exact equality depends on the order of the additions, so the brackets must match those of the
  // solution. Here P- is electrode 1, also C+, and v(1, 1), the potential at the current electrode
  // itself, enters as a finite number.
  EXPECT_EQ(z[3], ((v(1, 5) + v(2, 1)) - v(1, 1)) - v(2, 5));
}

// With no fixed node a potential is determined only up to a constant. Each current electrode
// enters a reading as a difference between P+ and P-, so a constant added to its whole column
// cancels and the readings can match a grounded mesh.
TEST_F(ForwardTest, FloatingMeshGivesTheGroundedTransferImpedances) {
  for (const bool remove_singularity : {false, true}) {
    SCOPED_TRACE(remove_singularity);
    Problem floating, grounded;
    for (Problem* p : {&floating, &grounded}) {
      p->spec.xs = testing::graded_lines(-8, 8, 0, 1, 1.5);
      p->spec.ys = testing::graded_lines(-6, 6, 0, 1, 1.5);
      p->spec.zs = testing::graded_lines(-6, 0, 0, 0.5, 1.6);
      p->spec.fix_boundary = false;
      p->build(true, 3);
      p->electrodes_at({{2, 3}, {4, 4}, {6, 3}, {8, 5}});
      p->readings_of({{1, 2, 3, 4}, {1, 4, 2, 3}});
    }
    // One fixed node, at a bottom corner.
    grounded.mesh.node_bc[testing::grid_node(grounded.spec, grounded.mesh, 0, 0, 0) - 1] = 1;
    ASSERT_EQ(floating.run(remove_singularity), 0);
    ASSERT_EQ(grounded.run(remove_singularity), 0);
    EXPECT_EQ(floating.state.iparm[13], 1);  // one null pivot
    EXPECT_EQ(grounded.state.iparm[13], 0);
    for (int i = 0; i < 2; ++i) {
      const cplx zf = floating.readings.z_calc[i], zg = grounded.readings.z_calc[i];
      EXPECT_LT(std::abs(zf - zg), 1e-8 * std::abs(zg)) << zf << " vs " << zg;
    }
  }
}

TEST_F(ForwardTest, HomogeneousHalfSpaceWennerApparentResistivity) {
  Problem p;
  p.spec.xs = testing::graded_lines(-300, 300, 0, 0.5, 1.5);
  p.spec.ys = testing::graded_lines(-300, 300, 0, 0.5, 1.5);
  p.spec.zs = testing::graded_lines(-300, 0, 0, 0.5, 1.5);
  p.build(false);
  const double rho = 40.0;
  // The stored value is the logarithm of conductivity, so resistivity 40 gives -ln(40). A
  // conductivity phase of -0.01 is a resistivity phase of +0.01, the value expected at the end.
  for (cplx& ls : p.log_sigma) ls = cplx(-std::log(rho), -0.01);
  // Grid lines nearest to x = -3, -1, 1, 3 on y = 0.
  auto nearest = [&](double x) {
    int best = 0;
    for (int i = 0; i < static_cast<int>(p.spec.xs.size()); ++i) {
      if (std::abs(p.spec.xs[i] - x) < std::abs(p.spec.xs[best] - x)) best = i;
    }
    return best;
  };
  int j0 = nearest(0.0);
  p.electrodes_at({{nearest(-3), j0}, {nearest(3), j0}, {nearest(-1), j0}, {nearest(1), j0}});
  p.readings_of({{1, 2, 3, 4}});
  ASSERT_EQ(p.run(true), 0);
  auto at = [&](int l) { return p.mesh.node_x[p.electrodes.elec_node[l] - 1]; };
  const double cp = at(0), cm = at(1), pp = at(2), pm = at(3);
  // Geometric factor of a half-space, from the actual node positions because grid lines need not
  // fall on the wanted x. At exactly -3, 3, -1 and 1 the sum is 1/2 - 1/4 - 1/4 + 1/2 = 0.5, so k
  // is 4 pi, about 12.57.
  const double k = 2.0 * std::numbers::pi /
                   (1.0 / std::abs(pp - cp) - 1.0 / std::abs(pp - cm) - 1.0 / std::abs(pm - cp) +
                    1.0 / std::abs(pm - cm));
  const cplx z = p.readings.z_calc[0];
  EXPECT_NEAR(k * z.real() / rho, 1.0, 0.02) << "apparent resistivity " << k * z.real();
  // The primary potential is real, so the phase of z comes entirely from the secondary solution.
  EXPECT_NEAR(std::arg(z), 0.01, 0.001);  // the phase of the resistivity
}

// ---------------------------------------------------------------------------
// Reference conductivity and primary potential

TEST_F(ForwardTest, ReferenceSigmaOfUniformAndNonUniformModels) {
  Problem p;
  p.spec.xs = testing::even_lines(3, 0, 1);
  p.spec.ys = testing::even_lines(2, 0, 2);
  p.spec.zs = testing::even_lines(2, -2, 1);
  p.build(false);
  const double sigma = 0.02;
  std::vector<cplx> ls(static_cast<std::size_t>(p.mesh.num_elements), cplx(std::log(sigma), 0.0));
  // Equal elements give not their own conductivity but just under 0.95 of it, about 0.019 for
  // 0.02. The contrast, and with it the secondary source, is then not zero.
  EXPECT_NEAR(reference_sigma(p.mesh, ls), sigma * 0.949999988079071, 1e-15);

  struct Case {
    const char* what;
    cplx element_3;
    bool uniform;
  };
  // The limit applies to conductivity as a complex number, not to its logarithm. In the last case
  // the modulus is unchanged, but a phase of 1e-4 on 0.02 moves the value by 2e-6, which is beyond
  // 1e-6.
  const Case cases[] = {
      {"within 1e-6", cplx(std::log(sigma + 0.9e-6), 0.0), true},
      {"beyond 1e-6", cplx(std::log(sigma + 2e-6), 0.0), false},
      {"phase beyond 1e-6", cplx(std::log(sigma), 1e-4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cplx> model = ls;
    model[3] = c.element_3;
    double s = 0.0, w = 0.0;
    for (std::int32_t e = 0; e < p.mesh.num_elements; ++e) {
      const auto x = [&](int k) { return p.mesh.node_x[p.mesh.node_of(e, k) - 1]; };
      const auto y = [&](int k) { return p.mesh.node_y[p.mesh.node_of(e, k) - 1]; };
      const auto z = [&](int k) { return p.mesh.node_z[p.mesh.node_of(e, k) - 1]; };
      // Weight of an element: signed area of its first three nodes seen from above, times the
      // height of the fourth node over the first. The weighted mean is of logarithms, so its
      // exponential is a geometric mean.
      const double we = ((x(1) - x(0)) * (y(2) - y(0)) - (x(2) - x(0)) * (y(1) - y(0))) * 0.5 *
                        (z(3) - z(0));
      s += we * model[e].real();
      w += we;
    }
    const double mean = std::exp(s / w);
    // Exact comparison, so this loop has to add the elements in the same order and with the same
    // expression as reference_sigma.
    EXPECT_EQ(reference_sigma(p.mesh, model), c.uniform ? mean * 0.949999988079071 : mean);
  }
}

TEST_F(ForwardTest, ReferenceSigmaFallsBackOnThePlainMeanWhenWeightsCancel) {
  Mesh mesh;
  mesh.num_nodes = 5;
  mesh.num_elements = 2;
  mesh.nodes_per_element = 4;
  mesh.node_x = {0, 1, 0, 0, 0};
  mesh.node_y = {0, 0, 1, 0, 0};
  mesh.node_z = {0, 0, 0, 1, -1};
  mesh.elem_nodes = {1, 2, 3, 4, 1, 2, 3, 5};  // weights 0.5 and -0.5
  const std::vector<cplx> model = {cplx(std::log(0.1), 0.0), cplx(std::log(0.4), 0.0)};
  // The weights sum to 0 and a weighted mean would divide by it. The plain mean of the logarithms
  // gives sqrt(0.1 * 0.4) = 0.2.
  EXPECT_NEAR(reference_sigma(mesh, model), 0.2, 1e-15);
}

TEST_F(ForwardTest, PrimaryPotentialOfASurfaceAndABuriedSource) {
  Mesh mesh;
  mesh.num_nodes = 6;
  mesh.node_x = {0, 3, 0, 0, 1, 1};
  mesh.node_y = {0, 4, 0, 0, 1, 1};
  mesh.node_z = {0, 0, -2, 0, -1, 1};
  const double sigma = 0.05;
  const double four_pi_sigma = 12.566370964050293 * sigma;
  std::vector<double> v;
  // The potential is (1/r + 1/r') / (4 pi sigma), with r' measured from the source's mirror image
  // above the surface. Node 2 at (3, 4, 0) has r = r' = 5. Where a distance is zero the result is
  // 0 instead of infinity.
  primary_potential(mesh, 1, sigma, v);  // source on the surface: r' = r
  EXPECT_EQ(v[0], 0.0);
  EXPECT_DOUBLE_EQ(v[1], (1.0 / 5 + 1.0 / 5) / four_pi_sigma);
  EXPECT_DOUBLE_EQ(v[2], (1.0 / 2 + 1.0 / 2) / four_pi_sigma);
  EXPECT_EQ(v[3], 0.0);  // a second node at the source's position

  primary_potential(mesh, 5, sigma, v);  // source at depth 1 below (1, 1)
  EXPECT_EQ(v[4], 0.0);
  EXPECT_EQ(v[5], 0.0);  // node at the mirror image of the source
  EXPECT_DOUBLE_EQ(v[0], (1.0 / std::sqrt(3.0) + 1.0 / std::sqrt(3.0)) / four_pi_sigma);
  // Node 3 at (0, 0, -2) is sqrt(3) from the source at (1, 1, -1) and sqrt(11) from its image at
  // (1, 1, 1), so this value tells the two distances apart.
  EXPECT_DOUBLE_EQ(v[2], (1.0 / std::sqrt(3.0) + 1.0 / std::sqrt(11.0)) / four_pi_sigma);
}

// ---------------------------------------------------------------------------
// Failure report

std::string i10(int v) {
  std::string s = std::to_string(v);
  return std::string(10 - s.size(), ' ') + s;
}

std::string read_file(const std::string& path) {
  // Binary mode keeps the carriage returns, which a text-mode read could turn into plain line ends
  // on Windows.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ForwardTest, SolverFailuresAreReportedByteForByte) {
  const std::string contact = VORN_SUPPORT_CONTACT;
  const std::string no_memory = " Not enough memory for Pardiso call\r\n";
  const std::string out_of_core =
      " Not enough out of core memory for Pardiso call - Increase out of core memory available "
      "by typing SET MKL_PARDISO_OOC_MAX_CORE_SIZE = N\r\n"
      "  at the command line, where N is memory available in Mb (default is 2000Mb)\r\n";
  const std::string ooc_open =
      " Problems opening Pardiso out of core memory files - check disk space\r\n";
  const std::string ooc_io =
      " Read/write problems with Pardiso out of core memory files - check disk area for "
      "conflicts\r\n";
  const std::string other = " Error in Pardiso call -report error flag to " + contact + "\r\n";

  struct Case {
    std::int32_t phase, code;
    const char* phase_line;  // nullptr: none
    std::string message;
    int for_calls;  // completed "for" calls of the 3 sources
  };
  // The log names the phase as completed even when it failed, then gives the code; a release
  // failure has neither line. A failed solve counts no "for" calls, while a failed release comes
  // after all three.
  const Case cases[] = {
      {kPhaseAnalyse, -2, " Reordering completed\r\n", no_memory, 0},
      {kPhaseAnalyse, -1, " Reordering completed\r\n", other, 0},
      {kPhaseFactorise, -9, " Factorisation completed\r\n", out_of_core, 0},
      {kPhaseFactorise, -4, " Factorisation completed\r\n", other, 0},
      {kPhaseSolve, -10, " Solve completed\r\n", ooc_open, 0},
      {kPhaseSolve, -11, " Solve completed\r\n", ooc_io, 0},
      {kPhaseRelease, -2, nullptr, no_memory, 3},
      {kPhaseRelease, -1, nullptr, other, 3},
      {kPhaseSolve, -123456789, " Solve completed\r\n", other, 0},
  };
  Problem p = small_problem(false);
  p.electrodes_at({{3, 3}, {5, 4}, {7, 2}});
  p.readings_of({{1, 2, 3, 1}, {3, 2, 1, 2}});
  testing::ScopedCurrentDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "phase " << c.phase << " code " << c.code);
    for (const bool remove_singularity : {false, true}) {
      log_file().open("Vorn.out");
      console_text_.clear();
      p.timing = Stopwatch{};
      // Values other than zero show that the failure itself clears the readings, even when only
      // the release failed and the solves had succeeded.
      p.readings.z_calc.assign(2, cplx(5.0, 5.0));
      inject_solver_error(c.phase, c.code);
      EXPECT_EQ(p.run(remove_singularity), c.code);
      // Closed before it is read back, so that buffered text has reached the file.
      log_file().close();
      const std::string flag = " Error in Pardiso call:  error flag = " + i10(c.code) + "\r\n";
      std::string log;
      if (c.phase_line != nullptr) {
        log = std::string(c.phase_line) + " The following error was detected " + i10(c.code) +
              "\r\n";
      }
      log += flag + c.message;
      EXPECT_EQ(read_file("Vorn.out"), log);
      // The console gets only the flag and the message; the phase line and the detected-error line
      // go to the log file alone.
      EXPECT_EQ(console_text_, flag + c.message);
      EXPECT_EQ(p.readings.z_calc, std::vector<cplx>(2, cplx(0.0, 0.0)));
      EXPECT_EQ(p.timing.n_calls[0], 1);
      EXPECT_EQ(p.timing.n_calls[1], c.for_calls);
    }
  }
  // The next forward solution starts afresh and succeeds.
  log_file().open("Vorn.out");
  console_text_.clear();
  // The same Problem has by now been through 18 failed solutions, nine cases with and without
  // removal.
  EXPECT_EQ(p.run(true), 0);
  log_file().close();
  EXPECT_EQ(console_text_, "");
  EXPECT_NE(p.readings.z_calc[0], cplx(0.0, 0.0));
}

}  // namespace
}  // namespace vorn
