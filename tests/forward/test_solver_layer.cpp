// Sparse direct solver layer: solutions against a dense reference, the
// storage variants of the advanced mesh format, several right-hand sides at
// once, the fill-reducing ordering, singular (floating) matrices, and the
// error codes of calls that cannot succeed.
#include "forward/solver_layer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/record_writer.hpp"
#include "common/termination.hpp"
#include "common/threads.hpp"
#include "forward/assembly.hpp"
#include "forward/matrix_pattern.hpp"
#include "support/box_mesh.hpp"
#include "support/child_signals.hpp"

namespace vorn {
namespace {

using testing::BoxMeshSpec;

// Upper triangle by rows, 1-based, as the assembly hands it over.
struct UpperRows {
  std::int32_t n = 0;
  std::vector<std::int32_t> row_start, col_index;
  std::vector<cplx> values;
};

// Full matrix (column-major) of an upper-triangle storage, repeated
// positions added.
std::vector<cplx> dense_of(const UpperRows& m) {
  std::vector<cplx> a(static_cast<std::size_t>(m.n) * m.n);
  for (std::int32_t i = 0; i < m.n; ++i) {
    for (std::int32_t p = m.row_start[i] - 1; p < m.row_start[i + 1] - 1; ++p) {
      const std::int32_t j = m.col_index[p] - 1;
      a[i + static_cast<std::size_t>(j) * m.n] += m.values[p];
      if (j != i) a[j + static_cast<std::size_t>(i) * m.n] += m.values[p];
    }
  }
  return a;
}

// Gaussian elimination with partial pivoting: the plain reference.
std::vector<cplx> dense_solve(std::vector<cplx> a, std::vector<cplx> b, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) {
    std::int32_t piv = k;
    for (std::int32_t i = k + 1; i < n; ++i) {
      if (std::abs(a[i + k * n]) > std::abs(a[piv + k * n])) piv = i;
    }
    for (std::int32_t j = 0; j < n; ++j) std::swap(a[k + j * n], a[piv + j * n]);
    std::swap(b[k], b[piv]);
    for (std::int32_t i = k + 1; i < n; ++i) {
      const cplx f = a[i + k * n] / a[k + k * n];
      for (std::int32_t j = k; j < n; ++j) a[i + j * n] -= f * a[k + j * n];
      b[i] -= f * b[k];
    }
  }
  std::vector<cplx> x(static_cast<std::size_t>(n));
  for (std::int32_t i = n - 1; i >= 0; --i) {
    cplx s = b[i];
    for (std::int32_t j = i + 1; j < n; ++j) s -= a[i + j * n] * x[j];
    x[i] = s / a[i + i * n];
  }
  return x;
}

double max_abs(const std::vector<cplx>& v) {
  double m = 0.0;
  for (const cplx& z : v) m = std::max(m, std::abs(z));
  return m;
}

double max_diff(const cplx* a, const cplx* b, std::size_t n) {
  double m = 0.0;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// How the rows of a random matrix are stored.
enum class Storage { Ascending, Reversed, RepeatedSplit, RepeatedFirstOnly };

// A random complex symmetric, indefinite but well-conditioned matrix of
// order n, stored as `storage` says (the same matrix for every storage).
UpperRows random_matrix(std::int32_t n, Storage storage, unsigned seed, double weight = 1.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::bernoulli_distribution coupled(0.15);
  std::vector<std::vector<std::pair<std::int32_t, cplx>>> upper(static_cast<std::size_t>(n));
  std::vector<double> row_sum(static_cast<std::size_t>(n), 0.0);
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = i + 1; j < n; ++j) {
      if (!coupled(rng)) continue;
      const cplx v(u(rng), u(rng));
      upper[i].emplace_back(j + 1, v);
      row_sum[i] += std::abs(v);
      row_sum[j] += std::abs(v);
    }
  }
  UpperRows m;
  m.n = n;
  m.row_start.push_back(1);
  for (std::int32_t i = 0; i < n; ++i) {
    const double sign = (i % 3 == 0) ? -1.0 : 1.0;  // indefinite real part
    m.col_index.push_back(i + 1);
    m.values.push_back(weight * cplx(sign * (row_sum[i] + 1.0), 0.3 * u(rng)));
    auto row = upper[i];
    if (storage != Storage::Ascending) std::reverse(row.begin(), row.end());
    for (const auto& [col, v] : row) {
      switch (storage) {
        case Storage::Ascending:
        case Storage::Reversed:
          m.col_index.push_back(col);
          m.values.push_back(v);
          break;
        case Storage::RepeatedSplit:
          m.col_index.push_back(col);
          m.values.push_back(0.25 * v);
          m.col_index.push_back(col);
          m.values.push_back(0.75 * v);
          break;
        case Storage::RepeatedFirstOnly:
          m.col_index.push_back(col);
          m.values.push_back(v);
          m.col_index.push_back(col);
          m.values.emplace_back(0.0, 0.0);
          break;
      }
    }
    m.row_start.push_back(static_cast<std::int32_t>(m.col_index.size()) + 1);
  }
  return m;
}

std::int32_t analyse_and_factorise(SolverHandle& h, const UpperRows& m, SolverSettings& iparm,
                                   std::vector<std::int32_t>& perm) {
  perm.assign(static_cast<std::size_t>(m.n), 0);
  for (const std::int32_t phase : {kPhaseAnalyse, kPhaseFactorise}) {
    const std::int32_t code = solver_call(h, phase, m.n, m.values.data(), m.row_start.data(),
                                          m.col_index.data(), perm.data(), 1, iparm, nullptr,
                                          nullptr);
    if (code != 0) return code;
  }
  return 0;
}

std::int32_t solve(SolverHandle& h, const UpperRows& m, SolverSettings& iparm,
                   std::vector<std::int32_t>& perm, std::int32_t nrhs, const cplx* rhs,
                   cplx* x, const SparseColumns* sparse = nullptr) {
  iparm[7] = 2;
  return solver_call(h, kPhaseSolve, m.n, m.values.data(), m.row_start.data(),
                     m.col_index.data(), perm.data(), nrhs, iparm, rhs, x, sparse);
}

class SolverLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    console().capture(&console_text_);  // the pattern builder's progress lines
  }
  void TearDown() override { console().capture(nullptr); }
  std::string console_text_;
};

TEST_F(SolverLayer, EveryStorageOfTheRowsGivesTheDenseSolution) {
  const std::int32_t n = 40;
  const UpperRows reference = random_matrix(n, Storage::Ascending, 7);
  const std::vector<cplx> a = dense_of(reference);
  std::vector<cplx> b(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) b[i] = cplx(std::sin(i + 1.0), std::cos(3.0 * i));
  const std::vector<cplx> expected = dense_solve(a, b, n);

  for (const Storage storage : {Storage::Ascending, Storage::Reversed, Storage::RepeatedSplit,
                                Storage::RepeatedFirstOnly}) {
    SCOPED_TRACE(static_cast<int>(storage));
    const UpperRows m = random_matrix(n, storage, 7);
    // The storage variants describe the same matrix.
    ASSERT_LT(max_diff(dense_of(m).data(), a.data(), a.size()), 1e-15 * max_abs(a));
    SolverHandle h;
    SolverSettings iparm;
    set_solver_settings(iparm);
    std::vector<std::int32_t> perm;
    ASSERT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);
    // The ordering is a permutation of 1..n.
    std::vector<std::int32_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::int32_t i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i + 1);
    std::vector<cplx> x(static_cast<std::size_t>(n));
    ASSERT_EQ(solve(h, m, iparm, perm, 1, b.data(), x.data()), 0);
    EXPECT_LT(max_diff(x.data(), expected.data(), x.size()), 1e-12 * max_abs(expected));
    EXPECT_LE(iparm[6], 2);  // refinement steps done
    EXPECT_EQ(iparm[13], 0);  // no null pivot
    // The right-hand side is left as it was when solved into another array.
    EXPECT_EQ(b[0], cplx(std::sin(1.0), 1.0));
    EXPECT_EQ(solver_call(h, kPhaseRelease, n, nullptr, nullptr, nullptr, perm.data(), 1, iparm,
                          nullptr, nullptr),
              0);
  }
}

// The layer runs MUMPS's BLAS on one thread (or, in a build with threaded
// factorisations, on the program's threads for large ones) and gives the
// program back its thread count after every phase, including a failed one.
TEST_F(SolverLayer, EveryPhaseLeavesTheThreadCountAsItWas) {
  const ThreadScope threads(5);
  const std::int32_t n = 30;
  const UpperRows m = random_matrix(n, Storage::Ascending, 3);
  SolverHandle h;
  SolverSettings iparm;
  set_solver_settings(iparm);
  std::vector<std::int32_t> perm;
  ASSERT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);
  EXPECT_EQ(thread_count(), 5);
  std::vector<cplx> b(static_cast<std::size_t>(n), cplx(1.0, 0.5)), x(b.size());
  ASSERT_EQ(solve(h, m, iparm, perm, 1, b.data(), x.data()), 0);
  EXPECT_EQ(thread_count(), 5);
  EXPECT_NE(solver_call(h, kPhaseSolve, n + 1, m.values.data(), m.row_start.data(), m.col_index.data(),
                        perm.data(), 1, iparm, b.data(), x.data()),
            0);
  EXPECT_EQ(thread_count(), 5);
  EXPECT_EQ(solver_call(h, kPhaseRelease, n, nullptr, nullptr, nullptr, perm.data(), 1, iparm, nullptr, nullptr), 0);
  EXPECT_EQ(thread_count(), 5);
}

TEST_F(SolverLayer, SeveralRightHandSidesAtOnceEqualOneAtATime) {
  const std::int32_t n = 60, nrhs = 5;
  const UpperRows m = random_matrix(n, Storage::Reversed, 11);
  SolverHandle h;
  SolverSettings iparm;
  set_solver_settings(iparm);
  std::vector<std::int32_t> perm;
  ASSERT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);

  // Unit right-hand sides at these rows (one row twice).
  const std::vector<std::int32_t> rows = {3, 17, 60, 1, 17};
  std::vector<cplx> dense(static_cast<std::size_t>(n) * nrhs);
  for (std::int32_t s = 0; s < nrhs; ++s) dense[(rows[s] - 1) + static_cast<std::size_t>(s) * n] = 1.0;

  std::vector<cplx> single(dense.size());
  for (std::int32_t s = 0; s < nrhs; ++s) {
    ASSERT_EQ(solve(h, m, iparm, perm, 1, dense.data() + s * n, single.data() + s * n), 0);
  }
  std::vector<cplx> batched(dense.size());
  ASSERT_EQ(solve(h, m, iparm, perm, nrhs, dense.data(), batched.data()), 0);
  std::vector<cplx> in_place = dense;
  ASSERT_EQ(solve(h, m, iparm, perm, nrhs, in_place.data(), in_place.data()), 0);
  std::vector<std::int32_t> col_start = {1, 2, 3, 4, 5, 6};
  std::vector<cplx> ones(nrhs, cplx(1.0, 0.0));
  const SparseColumns columns{col_start.data(), rows.data(), ones.data()};
  std::vector<cplx> sparse(dense.size(), cplx(99.0, 99.0));
  ASSERT_EQ(solve(h, m, iparm, perm, nrhs, nullptr, sparse.data(), &columns), 0);

  const double scale = max_abs(single);
  EXPECT_LT(max_diff(batched.data(), single.data(), single.size()), 1e-13 * scale);
  EXPECT_LT(max_diff(in_place.data(), single.data(), single.size()), 1e-13 * scale);
  EXPECT_LT(max_diff(sparse.data(), single.data(), single.size()), 1e-13 * scale);
  // Columns with the same source are the same.
  EXPECT_LT(max_diff(sparse.data() + n, sparse.data() + 4 * n, n), 1e-15 * scale);
}

// Conductance matrix of a structured box mesh for conductivity 0.01 S/m
// with a phase, assembled by the program's own assembly.
struct BoxSystem {
  BoxMeshSpec spec;
  Mesh mesh;
  SparseMatrix matrix;
  std::vector<cplx> log_sigma;
};

void build_box_system(BoxSystem& sys, int cells_xy, int cells_z, bool fix_boundary,
                      double contrast = 0.0) {
  sys.spec.xs = testing::even_lines(cells_xy, 0.0, 1.0);
  sys.spec.ys = testing::even_lines(cells_xy, 0.0, 1.0);
  sys.spec.zs = testing::even_lines(cells_z, -cells_z * 1.0, 1.0);
  sys.spec.fix_boundary = fix_boundary;
  sys.mesh = testing::make_box_mesh(sys.spec);
  build_pattern(sys.mesh, sys.matrix);
  sys.log_sigma.assign(static_cast<std::size_t>(sys.mesh.num_elements),
                       cplx(std::log(0.01), 0.02));
  // Optional strong contrast: alternate slabs differ by `contrast` decades.
  for (std::int32_t e = 0; e < sys.mesh.num_elements; ++e) {
    if ((e / 97) % 2 == 1) sys.log_sigma[e] += contrast * std::log(10.0);
  }
  Stopwatch timing;
  assemble_conductance(sys.mesh, sys.matrix, sys.log_sigma, timing);
}

UpperRows rows_of(const SparseMatrix& a, std::int32_t n) {
  return UpperRows{n, a.row_start, a.col_index, a.kmat};
}

// Residual max |K x - b| of the symmetric matrix stored by its upper triangle.
double residual(const UpperRows& m, const cplx* x, const cplx* b) {
  std::vector<cplx> r(b, b + m.n);
  for (std::int32_t i = 0; i < m.n; ++i) {
    for (std::int32_t p = m.row_start[i] - 1; p < m.row_start[i + 1] - 1; ++p) {
      const std::int32_t j = m.col_index[p] - 1;
      r[i] -= m.values[p] * x[j];
      if (j != i) r[j] -= m.values[p] * x[i];
    }
  }
  return max_abs(r);
}

TEST_F(SolverLayer, NestedDissectionOrderingHasNoMoreFillThanMinimumDegree) {
  BoxSystem sys;
  build_box_system(sys, 20, 12, true);
  const UpperRows m = rows_of(sys.matrix, sys.mesh.num_nodes);
  auto factor_entries = [&](std::int32_t ordering) {
    SolverHandle h;
    SolverSettings iparm;
    set_solver_settings(iparm);
    iparm[1] = ordering;
    std::vector<std::int32_t> perm;
    EXPECT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);
    return iparm[17];
  };
  const std::int32_t nested = factor_entries(2);
  const std::int32_t min_degree = factor_entries(0);
  ASSERT_GT(min_degree, 0);
  // The ordering handed over the wrong way round gives several times more.
  EXPECT_LT(nested, min_degree) << nested << " vs " << min_degree;
}

TEST_F(SolverLayer, StrongContrastWithFixedNodesHasNoNullPivot) {
  for (const double contrast : {0.0, 4.0, -4.0}) {
    SCOPED_TRACE(contrast);
    BoxSystem sys;
    build_box_system(sys, 8, 6, true, contrast);
    const UpperRows m = rows_of(sys.matrix, sys.mesh.num_nodes);
    SolverHandle h;
    SolverSettings iparm;
    set_solver_settings(iparm);
    std::vector<std::int32_t> perm;
    ASSERT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);
    EXPECT_EQ(iparm[13], 0);
    std::vector<cplx> b(static_cast<std::size_t>(m.n)), x(b.size());
    b[testing::grid_node(sys.spec, sys.mesh, 4, 4, 6) - 1] = 1.0;
    ASSERT_EQ(solve(h, m, iparm, perm, 1, b.data(), x.data()), 0);
    EXPECT_LT(residual(m, x.data(), b.data()), 1e-10);
  }
}

// Componentwise backward error of the column x of K x = b (K by its upper
// triangle): max_i |b - K x|_i / (|b| + |K| |x|)_i, |z| = |Re z| + |Im z|.
double backward_error(const UpperRows& m, const cplx* x, const cplx* b) {
  const auto mag = [](const cplx& z) { return std::abs(z.real()) + std::abs(z.imag()); };
  std::vector<cplx> r(b, b + m.n);
  std::vector<double> bound(static_cast<std::size_t>(m.n));
  for (std::int32_t i = 0; i < m.n; ++i) bound[i] = mag(b[i]);
  for (std::int32_t i = 0; i < m.n; ++i) {
    for (std::int32_t p = m.row_start[i] - 1; p < m.row_start[i + 1] - 1; ++p) {
      const std::int32_t j = m.col_index[p] - 1;
      r[i] -= m.values[p] * x[j];
      bound[i] += mag(m.values[p]) * mag(x[j]);
      if (j != i) {
        r[j] -= m.values[p] * x[i];
        bound[j] += mag(m.values[p]) * mag(x[i]);
      }
    }
  }
  double omega = 0.0;
  for (std::int32_t i = 0; i < m.n; ++i) {
    if (bound[i] > 0.0) omega = std::max(omega, mag(r[i]) / bound[i]);
  }
  return omega;
}

// Several right-hand sides are refined by the layer itself (MUMPS refines
// only a single one): up to two steps bring every column to rounding level,
// no step is done when none is allowed, and the refined columns agree with
// the one-at-a-time solves refined by MUMPS. 35 columns: a full block of 32
// and a rest.
TEST_F(SolverLayer, SeveralRightHandSidesAreRefinedToRoundingLevel) {
  const std::int32_t n = 300, nrhs = 35;
  // Small diagonal: pivoting with growth leaves the plain solve far above
  // rounding level.
  const UpperRows m = random_matrix(n, Storage::Ascending, 7, 1e-3);
  const std::size_t size = static_cast<std::size_t>(n) * nrhs;
  SolverHandle h;
  SolverSettings iparm;
  set_solver_settings(iparm);
  std::vector<std::int32_t> perm;
  ASSERT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);

  // Unit sources (sparse), and dense sources spread over every row as
  // singularity removal makes them.
  std::vector<std::int32_t> col_start(nrhs + 1), rows(nrhs);
  std::vector<cplx> ones(nrhs, 1.0), unit(size), spread(size);
  for (std::int32_t s = 0; s < nrhs; ++s) {
    col_start[s] = s + 1;
    rows[s] = 1 + (37 * s) % n;
    unit[(rows[s] - 1) + static_cast<std::size_t>(s) * n] = 1.0;
    for (std::int32_t i = 0; i < n; ++i) {
      spread[i + static_cast<std::size_t>(s) * n] =
          cplx(std::sin(0.37 * i + s) / (1.0 + i % 13), 0.01 * std::cos(1.3 * i - s));
    }
  }
  col_start[nrhs] = nrhs + 1;
  const SparseColumns columns{col_start.data(), rows.data(), ones.data()};

  enum class Rhs { Sparse, Dense, DenseInPlace };
  for (const Rhs kind : {Rhs::Sparse, Rhs::Dense, Rhs::DenseInPlace}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::vector<cplx>& b = kind == Rhs::Sparse ? unit : spread;
    auto solve_all = [&](std::int32_t limit) {
      std::vector<cplx> x(size, cplx(7.0, 7.0));
      if (kind == Rhs::DenseInPlace) x = b;
      iparm[7] = limit;
      iparm[6] = -1;
      const std::int32_t code = solver_call(
          h, kPhaseSolve, n, nullptr, nullptr, nullptr, perm.data(), nrhs, iparm,
          kind == Rhs::Dense ? b.data() : x.data(), x.data(),
          kind == Rhs::Sparse ? &columns : nullptr);
      EXPECT_EQ(code, 0);
      return x;
    };
    auto worst = [&](const std::vector<cplx>& x) {
      double omega = 0.0;
      for (std::int32_t s = 0; s < nrhs; ++s) {
        const std::size_t at = static_cast<std::size_t>(s) * n;
        omega = std::max(omega, backward_error(m, x.data() + at, b.data() + at));
      }
      return omega;
    };

    const std::vector<cplx> plain = solve_all(0);
    EXPECT_EQ(iparm[6], 0);
    const std::vector<cplx> once = solve_all(1);
    EXPECT_EQ(iparm[6], 1);
    const std::vector<cplx> refined = solve_all(2);
    const std::int32_t steps = iparm[6];
    EXPECT_GE(steps, 1);
    EXPECT_LE(steps, 2);

    const double omega_plain = worst(plain), omega_once = worst(once);
    const double omega_refined = worst(refined);
    // The case is meant to need refinement.
    ASSERT_GT(omega_plain, 1e-14);
    EXPECT_LT(omega_once, omega_plain);
    EXPECT_LE(omega_refined, omega_once);
    EXPECT_LT(omega_refined, 2e-15) << omega_plain << " -> " << omega_refined;

    // One at a time (MUMPS's own refinement) gives the same columns, and
    // never a smaller backward error than the batched refinement.
    std::vector<cplx> single(size);
    double omega_single = 0.0;
    for (std::int32_t s = 0; s < nrhs; ++s) {
      const std::size_t at = static_cast<std::size_t>(s) * n;
      ASSERT_EQ(solve(h, m, iparm, perm, 1, b.data() + at, single.data() + at), 0);
      omega_single = std::max(omega_single, backward_error(m, single.data() + at, b.data() + at));
    }
    EXPECT_LT(omega_single, 2e-15);
    EXPECT_LE(omega_refined, std::max(omega_single, 1e-15));
    const double scale = max_abs(single);
    EXPECT_LT(max_diff(refined.data(), single.data(), size), 1e-12 * scale);
    EXPECT_LT(max_diff(plain.data(), single.data(), size), 1e-8 * scale);
  }
}

TEST_F(SolverLayer, FloatingMatrixGivesRightPotentialDifferences) {
  // Without any fixed node the matrix is singular; potential differences
  // for a current entering at one node and leaving at another must equal
  // those of the same mesh grounded at a single node.
  BoxSystem floating, grounded;
  build_box_system(floating, 6, 5, false);
  build_box_system(grounded, 6, 5, false);
  const std::int32_t far_corner = testing::grid_node(grounded.spec, grounded.mesh, 6, 6, 0);
  grounded.matrix.kmat[grounded.matrix.row_start[far_corner - 1] - 1] *= kFixedNodePenalty;

  const std::int32_t n = floating.mesh.num_nodes;
  const std::int32_t in = testing::grid_node(floating.spec, floating.mesh, 1, 2, 5);
  const std::int32_t out = testing::grid_node(floating.spec, floating.mesh, 5, 3, 5);
  const std::int32_t probe_a = testing::grid_node(floating.spec, floating.mesh, 2, 3, 5);
  const std::int32_t probe_b = testing::grid_node(floating.spec, floating.mesh, 4, 4, 3);

  auto pole_solutions = [&](const SparseMatrix& a, std::int32_t& null_pivots) {
    const UpperRows m = rows_of(a, n);
    SolverHandle h;
    SolverSettings iparm;
    set_solver_settings(iparm);
    std::vector<std::int32_t> perm;
    EXPECT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);
    null_pivots = iparm[13];
    std::vector<cplx> x(static_cast<std::size_t>(n) * 2);
    std::vector<std::int32_t> col_start = {1, 2, 3}, rows = {in, out};
    std::vector<cplx> ones(2, 1.0);
    const SparseColumns columns{col_start.data(), rows.data(), ones.data()};
    EXPECT_EQ(solve(h, m, iparm, perm, 2, nullptr, x.data(), &columns), 0);
    return x;
  };
  std::int32_t floating_nulls = -1, grounded_nulls = -1;
  const std::vector<cplx> vf = pole_solutions(floating.matrix, floating_nulls);
  const std::vector<cplx> vg = pole_solutions(grounded.matrix, grounded_nulls);
  EXPECT_EQ(floating_nulls, 1);
  EXPECT_EQ(grounded_nulls, 0);
  // Transfer impedance: current in at `in`, out at `out`, voltage a - b.
  auto transfer = [&](const std::vector<cplx>& v) {
    const cplx* src = v.data();
    const cplx* snk = v.data() + n;
    return (src[probe_a - 1] - snk[probe_a - 1]) - (src[probe_b - 1] - snk[probe_b - 1]);
  };
  const cplx zf = transfer(vf), zg = transfer(vg);
  ASSERT_GT(std::abs(zg), 1.0);
  EXPECT_LT(std::abs(zf - zg), 1e-8 * std::abs(zg)) << zf << " vs " << zg;
}

TEST_F(SolverLayer, CallsThatCannotSucceedReturnInputError) {
  const UpperRows good = random_matrix(10, Storage::Ascending, 3);
  SolverSettings iparm;
  set_solver_settings(iparm);
  std::vector<std::int32_t> perm(10, 0);
  std::vector<cplx> b(10, 1.0), x(10);

  struct Case {
    const char* what;
    void (*spoil)(UpperRows&);
  };
  const Case cases[] = {
      {"column beyond the order", [](UpperRows& m) { m.col_index[1] = 11; }},
      {"column 0", [](UpperRows& m) { m.col_index[1] = 0; }},
      {"entry below the diagonal", [](UpperRows& m) { m.col_index[m.row_start[5] - 1] = 2; }},
      {"row pointers not starting at 1", [](UpperRows& m) { m.row_start[0] = 2; }},
      {"row pointers decreasing", [](UpperRows& m) { std::swap(m.row_start[3], m.row_start[4]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpperRows m = good;
    c.spoil(m);
    SolverHandle h;
    EXPECT_EQ(solver_call(h, kPhaseAnalyse, m.n, m.values.data(), m.row_start.data(),
                          m.col_index.data(), perm.data(), 1, iparm, nullptr, nullptr),
              kSolverInputError);
  }

  SolverHandle h;
  // Out of order: factorisation and solve before an analysis.
  EXPECT_EQ(solver_call(h, kPhaseFactorise, 10, good.values.data(), good.row_start.data(),
                        good.col_index.data(), perm.data(), 1, iparm, nullptr, nullptr),
            kSolverInputError);
  EXPECT_EQ(solve(h, good, iparm, perm, 1, b.data(), x.data()), kSolverInputError);
  ASSERT_EQ(solver_call(h, kPhaseAnalyse, 10, good.values.data(), good.row_start.data(),
                        good.col_index.data(), perm.data(), 1, iparm, nullptr, nullptr),
            0);
  EXPECT_EQ(solve(h, good, iparm, perm, 1, b.data(), x.data()), kSolverInputError);
  EXPECT_EQ(solver_call(h, 12, 10, nullptr, nullptr, nullptr, perm.data(), 1, iparm, nullptr,
                        nullptr),
            kSolverInputError);
  // A release of a handle with nothing in it succeeds.
  SolverHandle empty;
  EXPECT_EQ(solver_call(empty, kPhaseRelease, 10, nullptr, nullptr, nullptr, perm.data(), 1,
                        iparm, nullptr, nullptr),
            0);
}

TEST_F(SolverLayer, InjectedErrorReplacesOnePhaseOnce) {
  const UpperRows m = random_matrix(12, Storage::Ascending, 5);
  SolverHandle h;
  SolverSettings iparm;
  set_solver_settings(iparm);
  std::vector<std::int32_t> perm;
  inject_solver_error(kPhaseFactorise, -7);
  perm.assign(12, 0);
  EXPECT_EQ(solver_call(h, kPhaseAnalyse, m.n, m.values.data(), m.row_start.data(),
                        m.col_index.data(), perm.data(), 1, iparm, nullptr, nullptr),
            0);
  EXPECT_EQ(solver_call(h, kPhaseFactorise, m.n, m.values.data(), m.row_start.data(),
                        m.col_index.data(), perm.data(), 1, iparm, nullptr, nullptr),
            -7);
  EXPECT_EQ(analyse_and_factorise(h, m, iparm, perm), 0);
}

// The ordering of a pattern, computed by its first analysis, given to a
// later one: no new ordering is computed, and the factors and the solution
// are the same to the last bit. An ordering that is not a permutation of
// 1..n is refused.
TEST_F(SolverLayer, GivenOrderingIsTakenInsteadOfComputingOne) {
  BoxSystem sys;
  build_box_system(sys, 12, 8, true);
  const UpperRows m = rows_of(sys.matrix, sys.mesh.num_nodes);
  std::vector<cplx> b(static_cast<std::size_t>(m.n));
  for (std::int32_t i = 0; i < m.n; ++i) b[i] = cplx(std::sin(i + 1.0), std::cos(0.5 * i));

  auto analyse = [&](SolverHandle& h, SolverSettings& iparm, std::vector<std::int32_t>& perm) {
    return solver_call(h, kPhaseAnalyse, m.n, m.values.data(), m.row_start.data(), m.col_index.data(),
                       perm.data(), 1, iparm, nullptr, nullptr);
  };
  auto factorise_and_solve = [&](SolverHandle& h, SolverSettings& iparm, std::vector<std::int32_t>& perm) {
    std::vector<cplx> x(b.size());
    EXPECT_EQ(solver_call(h, kPhaseFactorise, m.n, m.values.data(), m.row_start.data(), m.col_index.data(),
                          perm.data(), 1, iparm, nullptr, nullptr),
              0);
    EXPECT_EQ(solve(h, m, iparm, perm, 1, b.data(), x.data()), 0);
    return x;
  };

  const std::int64_t orderings = orderings_computed();
  SolverHandle first;
  SolverSettings iparm_first;
  set_solver_settings(iparm_first);
  std::vector<std::int32_t> perm(static_cast<std::size_t>(m.n), 0);
  ASSERT_EQ(analyse(first, iparm_first, perm), 0);
  const std::vector<cplx> x_first = factorise_and_solve(first, iparm_first, perm);
  EXPECT_EQ(orderings_computed(), orderings + 1);

  SolverHandle later;
  SolverSettings iparm_later;
  set_solver_settings(iparm_later);
  iparm_later[4] = 1;
  std::vector<std::int32_t> given = perm;
  ASSERT_EQ(analyse(later, iparm_later, given), 0);
  const std::vector<cplx> x_later = factorise_and_solve(later, iparm_later, given);
  EXPECT_EQ(orderings_computed(), orderings + 1);
  EXPECT_EQ(given, perm);
  EXPECT_EQ(iparm_later[17], iparm_first[17]);  // entries in the factors
  EXPECT_EQ(std::memcmp(x_later.data(), x_first.data(), x_first.size() * sizeof(cplx)), 0);

  const std::size_t last = perm.size() - 1;
  for (const std::int32_t spoilt : {0, m.n + 1, perm[last]}) {
    SCOPED_TRACE(spoilt);
    std::vector<std::int32_t> bad = perm;
    bad[0] = spoilt;
    if (spoilt == perm[last] && bad[0] == perm[0]) bad[1] = spoilt;  // a repeat either way
    SolverHandle h;
    EXPECT_EQ(analyse(h, iparm_later, bad), kSolverInputError);
  }
}

// METIS catches SIGTERM while it runs: the ordering runs with termination
// requests held, and the thread's mask is as before afterwards.
bool g_held_during_ordering = false;
void note_held_mask() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  g_held_during_ordering = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

TEST_F(SolverLayer, OrderingRunsWithTerminationRequestsHeld) {
  const UpperRows m = random_matrix(30, Storage::Ascending, 11);
  SolverHandle h;
  SolverSettings iparm;
  set_solver_settings(iparm);
  std::vector<std::int32_t> perm(30, 0);
  g_held_during_ordering = false;
  set_ordering_hook(note_held_mask);
  EXPECT_EQ(solver_call(h, kPhaseAnalyse, m.n, m.values.data(), m.row_start.data(), m.col_index.data(),
                        perm.data(), 1, iparm, nullptr, nullptr),
            0);
  set_ordering_hook(nullptr);
  EXPECT_TRUE(g_held_during_ordering);
  sigset_t after;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_FALSE(sigismember(&after, SIGTERM));
}

// The SIGTERM of the test below: a thread of the child sends it as soon as
// METIS has installed its own SIGTERM handler, and reports it as sent during
// the ordering when the handler is still installed afterwards.
std::atomic<bool> g_ordering_returned{false};
std::atomic<bool> g_sent{false};
std::thread g_sender;
int g_report_fd = -1;

void send_sigterm_while_metis_catches_it() {
  g_sender = std::thread([] {
    while (!g_ordering_returned) {
      if (testing::catches_signal(::getpid(), SIGTERM)) {
        g_sent = true;
        ::kill(::getpid(), SIGTERM);
        if (testing::catches_signal(::getpid(), SIGTERM)) testing::say(g_report_fd, "sent during the ordering");
        return;
      }
      std::this_thread::yield();
    }
  });
}

// A SIGTERM that arrives while METIS orders a large graph, in a process that
// watches for termination requests as the program does, ends the process
// by the signal (before, METIS's own handler turned it into a failed
// ordering and the run went on). A child whose ordering returned before the
// signal could be sent during it is run again.
TEST_F(SolverLayer, TerminationRequestDuringTheOrderingEndsTheProcess) {
  BoxSystem sys;
  build_box_system(sys, 40, 30, true);  // 48,000 cells: METIS takes a while
  const UpperRows m = rows_of(sys.matrix, sys.mesh.num_nodes);
  constexpr int kTries = 6;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const testing::ChildEnding e = testing::in_watching_child([&](int fd) {
      g_report_fd = fd;
      set_ordering_hook(send_sigterm_while_metis_catches_it);
      SolverHandle h;
      SolverSettings iparm;
      set_solver_settings(iparm);
      std::vector<std::int32_t> perm(static_cast<std::size_t>(m.n), 0);
      const std::int32_t code = solver_call(h, kPhaseAnalyse, m.n, m.values.data(), m.row_start.data(),
                                            m.col_index.data(), perm.data(), 1, iparm, nullptr, nullptr);
      g_ordering_returned = true;
      g_sender.join();
      if (code != 0) testing::say(fd, "; the ordering failed");
      // The request ends the process; a child that sent none ends here.
      if (g_sent) testing::wait_for_the_end(fd);
    });
    if (e.report.rfind("sent during the ordering", 0) != 0 && (e.signal == SIGTERM || e.status == 0)) {
      continue;  // sent after the ordering, or never: the ordering was too fast
    }
    EXPECT_EQ(e.signal, SIGTERM) << "exit status " << e.status << "; " << e.report;
    EXPECT_EQ(e.report, "sent during the ordering");
    return;
  }
  ADD_FAILURE() << "no signal of " << kTries << " children was sent during the ordering";
}

}  // namespace
}  // namespace vorn
