#include "inversion/model_update.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/threads.hpp"

namespace vorn {
namespace {

// Chain roughness of width 3: row p couples p - 1 and p + 1 with coefficient
// -c and holds their sum on its diagonal (rows sum to zero).
Roughness chain_roughness(int np, float c = 1.0f) {
  Roughness r;
  r.num_params = np;
  r.width = 3;
  r.rough_coef.assign(np * 3, 0.0f);
  r.rough_index.assign(np * 3, 0);
  for (int p = 0; p < np; ++p) {
    r.rough_index[p * 3] = p + 1;
    int slot = 1;
    for (int q : {p - 1, p + 1}) {
      if (q < 0 || q >= np) continue;
      r.rough_index[p * 3 + slot] = q + 1;
      r.rough_coef[p * 3 + slot] = -c;
      r.rough_coef[p * 3] += c;
      ++slot;
    }
  }
  return r;
}

struct Problem {
  int np = 0, nm = 0;
  std::vector<cplx> jac, d, v;
  std::vector<double> w;
  Roughness r;
};

Problem random_problem(int np, int nm, unsigned seed, bool real_only) {
  Problem pr;
  pr.np = np;
  pr.nm = nm;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto value = [&] { return cplx(u(gen), real_only ? 0.0 : u(gen)); };
  for (int k = 0; k < np * nm; ++k) pr.jac.push_back(value());
  for (int i = 0; i < nm; ++i) {
    pr.d.push_back(value());
    pr.w.push_back(1.25 + 0.75 * u(gen));
  }
  for (int p = 0; p < np; ++p) pr.v.push_back(value() * 3.0);
  pr.r = chain_roughness(np, 2.0f);
  return pr;
}

struct Result {
  std::vector<cplx> dm;
  double tolerance = -1.0;
  std::int32_t flag = -1;
  std::int64_t iterations = 0;  // CG iterations the solve ran
  Stopwatch timing;
};

Result solve(const Problem& pr, double alpha, cplx dm_fill = cplx(0.0, 0.0)) {
  Result res;
  res.dm.assign(pr.np, dm_fill);
  CgWork work;
  work.resize(pr.np, pr.nm);
  for (auto& x : work.cg_r) x = cplx(7.0, 7.0);  // leftovers of an earlier solve
  for (auto& x : work.jp) x = cplx(-3.0, 1.0);
  solve_inverse(pr.jac, pr.v.data(), res.dm.data(), work, pr.d.data(), pr.w.data(), pr.r, alpha,
                pr.np, pr.nm, res.tolerance, res.flag, res.timing);
  res.iterations = work.total_iterations;
  return res;
}

// The regularised normal equations in dense form: A dm = b.
struct Dense {
  int n = 0;
  std::vector<cplx> a, b;
  std::vector<double> scale;  // Jacobi scale from the diagonal
};

Dense normal_equations(const Problem& pr, double alpha) {
  Dense de;
  const int np = pr.np, nm = pr.nm;
  de.n = np;
  de.a.assign(np * np, 0.0);
  de.b.assign(np, 0.0);
  for (int p = 0; p < np; ++p) {
    for (int q = 0; q < np; ++q) {
      cplx s = 0.0;
      for (int i = 0; i < nm; ++i)
        s += std::conj(pr.jac[p * nm + i]) * pr.w[i] * pr.w[i] * pr.jac[q * nm + i];
      de.a[p * np + q] = s;
    }
    cplx g = 0.0;
    for (int i = 0; i < nm; ++i) g += std::conj(pr.jac[p * nm + i]) * pr.w[i] * pr.w[i] * pr.d[i];
    de.b[p] = g;
  }
  const int w = pr.r.width;
  for (int p = 0; p < np; ++p)
    for (int c = 0; c < w; ++c)
      if (int q = pr.r.rough_index[p * w + c]; q != 0) {
        const double coef = pr.r.rough_coef[p * w + c];
        de.a[p * np + q - 1] += alpha * coef;
        de.b[p] -= alpha * coef * pr.v[q - 1];
      }
  for (int p = 0; p < np; ++p) {
    const double diag = de.a[p * np + p].real();
    de.scale.push_back(diag > 0.0 ? 1.0 / std::sqrt(diag) : 1.0);
  }
  return de;
}

std::vector<cplx> dense_solve(Dense de) {
  const int n = de.n;
  auto& a = de.a;
  auto& b = de.b;
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::abs(a[r * n + c]) > std::abs(a[piv * n + c])) piv = r;
    for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[piv * n + k]);
    std::swap(b[c], b[piv]);
    for (int r = c + 1; r < n; ++r) {
      const cplx f = a[r * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<cplx> x(n);
  for (int r = n - 1; r >= 0; --r) {
    cplx s = b[r];
    for (int k = r + 1; k < n; ++k) s -= a[r * n + k] * x[k];
    x[r] = s / a[r * n + r];
  }
  return x;
}

double rel_diff(const std::vector<cplx>& x, const std::vector<cplx>& ref) {
  double num = 0.0, den = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    num += std::norm(x[k] - ref[k]);
    den += std::norm(ref[k]);
  }
  return std::sqrt(num / den);
}

// Relative residual of dm in the Jacobi-scaled system: |D(b - A dm)| / |D b|.
double scaled_residual(const Dense& de, const std::vector<cplx>& dm) {
  double num = 0.0, den = 0.0;
  for (int p = 0; p < de.n; ++p) {
    cplx s = de.b[p];
    for (int q = 0; q < de.n; ++q) s -= de.a[p * de.n + q] * dm[q];
    num += std::norm(de.scale[p] * s);
    den += std::norm(de.scale[p] * de.b[p]);
  }
  return std::sqrt(num / den);
}

// ---------------------------------------------------------------------------

TEST(SolveInverse, MatchesDenseSolveWhenConverged) {
  struct Case {
    const char* name;
    int np, nm;
    double alpha;
    bool real_only;
  };
  const Case cases[] = {
      {"complex, regularised", 40, 400, 5.0, false},
      {"complex, strongly regularised", 30, 300, 200.0, false},
      {"real inputs", 40, 400, 5.0, true},
      {"alpha 0", 40, 400, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem pr = random_problem(c.np, c.nm, 17, c.real_only);
    const Result res = solve(pr, c.alpha);
    ASSERT_EQ(res.flag, 0);
    EXPECT_GE(res.tolerance, 1.0);
    EXPECT_LE(res.tolerance, c.np / 2);
    EXPECT_EQ(res.tolerance, std::floor(res.tolerance));
    const Dense de = normal_equations(pr, c.alpha);
    EXPECT_LE(rel_diff(res.dm, dense_solve(de)), 1e-3);
    EXPECT_LE(scaled_residual(de, res.dm), 1.0001e-4);
    if (c.real_only) {
      for (const cplx& x : res.dm) EXPECT_EQ(x.imag(), 0.0);
    }
    EXPECT_EQ(res.timing.n_calls[3], 1);
  }
}

TEST(SolveInverse, IterationCapAndFlag) {
  // Nearly collinear columns: the scaled system is ill-conditioned, so the
  // cap of num_params / 2 iterations is reached.
  struct Case {
    int np;
    std::int32_t flag;
  };
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{10, 6}, Case{11, 6}}) {
    SCOPED_TRACE(c.np);
    Problem pr = random_problem(c.np, c.np + 2, 5, false);
    for (int p = 0; p < c.np; ++p)
      for (int i = 0; i < pr.nm; ++i)
        pr.jac[p * pr.nm + i] = pr.jac[i] + std::pow(0.3, p) * pr.jac[p * pr.nm + i];
    const Result res = solve(pr, 1e-3);
    EXPECT_EQ(res.flag, c.flag);
    EXPECT_EQ(res.timing.n_calls[3], 1);
    if (c.np == 1) {
      EXPECT_EQ(res.tolerance, 0.0);
      EXPECT_EQ(res.dm[0], cplx(0.0, 0.0));
    } else {
      // The reported tolerance is the relative residual reached by dm.
      const Dense de = normal_equations(pr, 1e-3);
      EXPECT_GT(res.tolerance, 1e-4);
      EXPECT_NEAR(res.tolerance, scaled_residual(de, res.dm), 1e-6 * res.tolerance);
    }
  }
}

TEST(SolveInverse, OrthogonalColumnsConvergeInOneIteration) {
  // Column j sees reading j only: the scaled system is the identity.
  Problem pr;
  pr.np = 4;
  pr.nm = 5;
  pr.jac.assign(20, 0.0);
  const cplx diag[4] = {{1.0, 2.0}, {-0.5, 0.25}, {3.0, 0.0}, {0.0, -2.0}};
  for (int j = 0; j < 4; ++j) pr.jac[j * 5 + j] = diag[j];
  pr.d = {{0.3, -0.1}, {1.0, 1.0}, {-2.0, 0.5}, {0.0, 0.7}, {5.0, 5.0}};
  pr.w = {1.0, 2.0, 0.5, 3.0, 1.0};
  pr.v.assign(4, cplx(1.0, 1.0));
  pr.r = chain_roughness(4);
  const Result res = solve(pr, 0.0);
  EXPECT_EQ(res.flag, 0);
  EXPECT_EQ(res.tolerance, 1.0);
  for (int j = 0; j < 4; ++j) {
    const cplx expected = pr.d[j] / diag[j];
    EXPECT_NEAR(std::abs(res.dm[j] - expected), 0.0, 1e-14 * std::abs(expected));
  }
}

TEST(SolveInverse, InputsThatMustNotMatter) {
  // Each case solves twice with one input changed; the results are equal.
  const Problem base = random_problem(20, 60, 9, false);
  struct Case {
    const char* name;
    double alpha;
    std::vector<cplx> v1, v2;
    cplx fill2;
  };
  std::vector<cplx> other_v(20), constant(20, cplx(0.7, -1.3)), zero(20, 0.0);
  for (int p = 0; p < 20; ++p) other_v[p] = cplx(p * 10.0, -p * p * 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"dm on entry", 5.0, base.v, base.v, cplx(nan, 1e300)},
      {"v with alpha 0", 0.0, base.v, other_v, 0.0},
      {"constant v against zero v", 5.0, constant, zero, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p1 = base, p2 = base;
    p1.v = c.v1;
    p2.v = c.v2;
    const Result r1 = solve(p1, c.alpha);
    const Result r2 = solve(p2, c.alpha, c.fill2);
    EXPECT_EQ(r1.flag, r2.flag);
    EXPECT_EQ(r1.tolerance, r2.tolerance);
    EXPECT_EQ(r1.dm, r2.dm);
  }
}

TEST(SolveInverse, ZeroResidualAndUnseenParameter) {
  // Nothing to fit and a perfectly smooth v: dm is 0, reported as converged.
  Problem pr = random_problem(6, 10, 3, false);
  for (auto& x : pr.d) x = 0.0;
  for (auto& x : pr.v) x = cplx(2.0, 1.0);
  Result res = solve(pr, 3.0);
  EXPECT_EQ(res.flag, 0);
  EXPECT_EQ(res.tolerance, 0.0);
  for (const cplx& x : res.dm) EXPECT_EQ(x, cplx(0.0, 0.0));

  // The last parameter has no sensitivity and no neighbour: a zero
  // diagonal. It keeps dm 0 and the others solve their own system.
  const int n = 12;
  pr = random_problem(n, 400, 8, false);
  for (int i = 0; i < pr.nm; ++i) pr.jac[(n - 1) * pr.nm + i] = 0.0;
  pr.r = chain_roughness(n - 1);
  pr.r.num_params = n;
  pr.r.rough_coef.resize(n * 3, 0.0f);
  pr.r.rough_index.resize(n * 3, 0);
  pr.r.rough_index[(n - 1) * 3] = n;
  res = solve(pr, 2.0);
  EXPECT_EQ(res.flag, 0);
  EXPECT_EQ(res.dm[n - 1], cplx(0.0, 0.0));
  Problem reduced = pr;
  reduced.np = n - 1;
  reduced.jac.resize((n - 1) * pr.nm);
  reduced.v.resize(n - 1);
  reduced.r = chain_roughness(n - 1);
  const auto expected = dense_solve(normal_equations(reduced, 2.0));
  std::vector<cplx> first(res.dm.begin(), res.dm.end() - 1);
  EXPECT_LE(rel_diff(first, expected), 1e-3);
}

// A non-number in the inputs, or a sum that overflows, stops the solve at
// the first residual norm or p^H A p that is not finite, however large its
// cap (20 iterations here): dm is then all NaN, for the caller to reject,
// the flag says not converged, and the tolerance is the relative residual of
// the last finite iteration (none here: 0).
TEST(SolveInverse, NotFiniteNumbersStopTheSolve) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double alpha;
    bool inject;
    std::int64_t iterations;  // ran before the stop
    // A random problem of `np` parameters and 60 readings with a value
    // spoiled by `spoil`, or else the problem that `make` builds.
    void (*spoil)(Problem&) = nullptr;
    int np = 40;
    Problem (*make)() = nullptr;
  };
  const Case cases[] = {
      {"injected into J^H W^2 d", 5.0, true, 0},
      {"NaN residual", 5.0, false, 0, [](Problem& pr) { pr.d[7] = cplx(kNan, 0.0); }},
      {"NaN in the Jacobian", 5.0, false, 0, [](Problem& pr) { pr.jac[3 * 60 + 5] = cplx(0.5, kNan); }},
      {"infinite weight", 5.0, false, 0,
       [](Problem& pr) { pr.w[11] = std::numeric_limits<double>::infinity(); }},
      {"one parameter, NaN residual (no iteration can run)", 5.0, false, 0,
       [](Problem& pr) { pr.d[2] = cplx(kNan, 0.0); }, 1},
      // Forty equal columns: the scaled matrix is all ones, so p^H A p is
      // 40^2 d^2 and overflows while rho = 40 d^2 does not. Unchecked, the
      // step would be 0 and the solve would run to its cap with dm = 0.
      {"p^H A p overflows", 0.0, false, 1, nullptr, 0,
       [] {
         Problem pr;
         pr.np = pr.nm = 40;
         pr.jac.assign(40 * 40, 0.0);
         for (int p = 0; p < 40; ++p) pr.jac[p * 40] = 1.0;
         pr.d.assign(40, 0.0);
         pr.d[0] = 1e153;
         pr.w.assign(40, 1.0);
         pr.v.assign(40, 0.0);
         pr.r = chain_roughness(40);
         return pr;
       }},
      // Two nearly collinear columns (1, 0) and (1, 1e-3), the others
      // orthogonal, and a residual mostly along the weak direction: the
      // first step grows the residual norm a million times, past the
      // largest double, while rho and p^H A p stay finite.
      {"residual norm overflows in the first iteration", 0.0, false, 1, nullptr, 0,
       [] {
         const double eps = 1e-3, size = 2e152;
         Problem pr;
         pr.np = pr.nm = 40;
         pr.jac.assign(40 * 40, 0.0);
         pr.jac[0] = 1.0;
         pr.jac[40] = 1.0;
         pr.jac[41] = eps;
         for (int p = 2; p < 40; ++p) pr.jac[p * 40 + p] = 1.0;
         pr.d.assign(40, 0.0);
         pr.d[0] = size;
         pr.d[1] = -(2.0 - eps) / eps * size;
         pr.w.assign(40, 1.0);
         pr.v.assign(40, 0.0);
         pr.r = chain_roughness(40);
         return pr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem pr = c.make != nullptr ? c.make() : random_problem(c.np, 60, 13, false);
    if (c.spoil != nullptr) c.spoil(pr);
    if (c.inject) inject_update_not_a_number(0, 1);
    const Result res = solve(pr, c.alpha);
    inject_update_not_a_number(0, 0);
    EXPECT_EQ(res.iterations, c.iterations);
    EXPECT_EQ(res.flag, pr.np / 2 < 1 ? 1 : pr.np / 2 + 1);
    EXPECT_EQ(res.tolerance, 0.0);
    ASSERT_EQ(res.dm.size(), static_cast<std::size_t>(pr.np));
    for (const cplx& x : res.dm) EXPECT_TRUE(std::isnan(x.real()) && std::isnan(x.imag())) << x;
    EXPECT_EQ(res.timing.n_calls[3], 1);
  }
}

TEST(SolveInverse, ShortArraysAreRejected) {
  const Problem pr = random_problem(4, 6, 1, false);
  CgWork work;
  work.resize(4, 5);  // jp one short
  std::vector<cplx> dm(4);
  double tol = 0.0;
  std::int32_t flag = 0;
  Stopwatch timing;
  EXPECT_THROW(solve_inverse(pr.jac, pr.v.data(), dm.data(), work, pr.d.data(), pr.w.data(), pr.r,
                             1.0, 4, 6, tol, flag, timing),
               std::invalid_argument);
}

// The solve written out in its documented order with plain loops on one
// thread: the solver, with its vector kernels and on any number of threads,
// must give exactly these bits.
Result plain_solve(const Problem& pr, double alpha) {
  const int np = pr.np, nm = pr.nm, rw = pr.r.width;
  auto rough = [&](const std::vector<double>* d, const std::vector<cplx>& x, int k) {
    double re = 0.0, im = 0.0;
    for (int c = 0; c < rw; ++c) {
      const int n = pr.r.rough_index[k * rw + c];
      if (n == 0) continue;
      double a = static_cast<double>(pr.r.rough_coef[k * rw + c]);
      if (d != nullptr) a *= (*d)[n - 1];
      re += a * x[n - 1].real();
      im += a * x[n - 1].imag();
    }
    return cplx(re, im);
  };
  auto conj_sum = [&](int j, const std::vector<cplx>& y) {
    double re = 0.0, im = 0.0;
    for (int i = 0; i < nm; ++i) {
      const cplx z = pr.jac[j * nm + i];
      re += z.real() * y[i].real() + z.imag() * y[i].imag();
      im += z.real() * y[i].imag() - z.imag() * y[i].real();
    }
    return cplx(re, im);
  };
  std::vector<cplx> y(nm), r(np), p(np), ap(np), c(np);
  std::vector<double> d(np);
  Result res;
  res.dm.assign(np, 0.0);
  for (int i = 0; i < nm; ++i) y[i] = (pr.w[i] * pr.w[i]) * pr.d[i];
  double rho = 0.0;
  for (int j = 0; j < np; ++j) {
    double s = 0.0;
    for (int i = 0; i < nm; ++i) s += std::norm(pr.jac[j * nm + i]) * (pr.w[i] * pr.w[i]);
    const double diag = alpha * static_cast<double>(pr.r.rough_coef[j * rw]) + s;
    d[j] = diag > 0.0 ? 1.0 / std::sqrt(diag) : 1.0;
    r[j] = d[j] * (conj_sum(j, y) - alpha * rough(nullptr, pr.v, j));
    p[j] = r[j];
    rho += std::norm(r[j]);
  }
  const double ref = std::sqrt(rho);
  const int cap = np / 2;
  res.flag = cap < 1 ? 1 : cap + 1;
  res.tolerance = 0.0;
  for (int it = 1; it <= cap; ++it) {
    for (int j = 0; j < np; ++j) c[j] = d[j] * p[j];
    for (int i = 0; i < nm; ++i) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j < np; ++j) {
        const cplx z = pr.jac[j * nm + i];
        re += z.real() * c[j].real() - z.imag() * c[j].imag();
        im += z.real() * c[j].imag() + z.imag() * c[j].real();
      }
      const double w2 = pr.w[i] * pr.w[i];
      y[i] = cplx(re * w2, im * w2);
    }
    double pap = 0.0;
    for (int j = 0; j < np; ++j) {
      ap[j] = d[j] * (alpha * rough(&d, p, j) + conj_sum(j, y));
      pap += p[j].real() * ap[j].real() + p[j].imag() * ap[j].imag();
    }
    if (pap == 0.0) {
      res.flag = 0;
      res.tolerance = it - 1;
      break;
    }
    const double a = rho / pap;
    double rho_new = 0.0;
    for (int j = 0; j < np; ++j) {
      res.dm[j] += a * p[j];
      r[j] -= a * ap[j];
      rho_new += std::norm(r[j]);
    }
    const double rel = std::sqrt(rho_new) / ref;
    if (rel <= 1.0e-4) {
      res.flag = 0;
      res.tolerance = it;
      break;
    }
    res.tolerance = rel;
    for (int j = 0; j < np; ++j) p[j] = r[j] + (rho_new / rho) * p[j];
    rho = rho_new;
  }
  for (int j = 0; j < np; ++j) res.dm[j] *= d[j];
  return res;
}

TEST(SolveInverse, MatchesThePlainLoopsBitForBit) {
  struct Case {
    const char* name;
    int np, nm;
    double alpha;
  };
  // A small solve, and one large enough for the threads and vector kernels.
  const Case cases[] = {{"small, capped", 12, 30, 1e-3}, {"regularised", 1400, 200, 20.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem pr = random_problem(c.np, c.nm, 31, false);
    const Result want = plain_solve(pr, c.alpha);
    for (const int threads : {1, 4}) {
      const ThreadScope scope(threads);
      const Result got = solve(pr, c.alpha);
      EXPECT_EQ(got.flag, want.flag) << threads << " threads";
      EXPECT_EQ(std::memcmp(&got.tolerance, &want.tolerance, sizeof(double)), 0) << threads << " threads";
      EXPECT_EQ(std::memcmp(got.dm.data(), want.dm.data(), want.dm.size() * sizeof(cplx)), 0)
          << threads << " threads";
    }
  }
}

// Threads split J (D p) by readings and the column sums by parameters; the
// scalars are summed in parameter order. A problem of 1,400 parameters and
// 200 readings (large enough to run in parallel) gives each of up to 7
// threads rows and columns of its own; every
// thread count gives the same bits: dm, the flag, the tolerance and the
// largest column norm.
TEST(SolveInverse, EveryThreadCountGivesTheSameBits) {
  const Problem pr = random_problem(1400, 200, 23, false);
  struct Run {
    std::vector<cplx> dm;
    double tolerance = 0.0, norm = 0.0;
    std::int32_t flag = 0;
  };
  auto run = [&](int threads, double alpha) {
    const ThreadScope scope(threads);
    Result res = solve(pr, alpha);
    return Run{res.dm, res.tolerance, max_column_norm(pr.jac, pr.w.data(), pr.nm, pr.np), res.flag};
  };
  for (const double alpha : {50.0, 0.5}) {
    SCOPED_TRACE(alpha);
    const Run one = run(1, alpha);
    EXPECT_GT(one.tolerance, 5.0);  // iterations, converged or not
    for (const int n : {2, 4, 7}) {
      const Run many = run(n, alpha);
      EXPECT_EQ(std::memcmp(many.dm.data(), one.dm.data(), one.dm.size() * sizeof(cplx)), 0) << n << " threads";
      EXPECT_EQ(std::memcmp(&many.tolerance, &one.tolerance, sizeof(double)), 0) << n << " threads";
      EXPECT_EQ(many.flag, one.flag) << n << " threads";
      EXPECT_EQ(many.norm, one.norm) << n << " threads";
    }
  }
}

TEST(MaxColumnNorm, LargestWeightedColumnSum) {
  // Columns (1+i, 2) and (0, 3i) with weights 2 and 0.5:
  // |1+i|^2*4 + 4*0.25 = 9, 9*0.25 = 2.25.
  const std::vector<cplx> jac = {{1.0, 1.0}, {2.0, 0.0}, {0.0, 0.0}, {0.0, 3.0}};
  const double w[2] = {2.0, 0.5};
  EXPECT_EQ(max_column_norm(jac, w, 2, 2), 9.0);
  const std::vector<cplx> zeros(6, 0.0);
  const double w3[3] = {1.0, 1.0, 1.0};
  EXPECT_EQ(max_column_norm(zeros, w3, 3, 2), 0.0);
  EXPECT_EQ(max_column_norm({}, w3, 3, 0), 0.0);
}

}  // namespace
}  // namespace vorn
