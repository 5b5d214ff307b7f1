/*
 * Runs one table of small cases through the two misfit functions, where the expected values are
 * root mean squares of weighted residuals: differences of complex logarithms for one function, of
 * real parts for the other.
 */
#include "inversion/misfit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vorn {
namespace {

struct MisfitCase {
  const char* name;
  bool phase;  // phase_rms_misfit instead of rms_misfit
  std::vector<cplx> calc, obs;
  std::vector<double> w;
  // Nonzero entries must number exactly num_ignored, since the two reach the functions as separate
  // arguments.
  std::vector<std::uint8_t> ignore;
  std::int32_t num_ignored;
  double expected;
};

TEST(Misfit, Table) {
  const double ln2 = 0.6931471805599453;
  const double pi = std::numbers::pi;
  const cplx obs(2.0, -1.0);
  // For the third row, ln 1.5 = 0.405 and the phase error 0.1 give 4 * sqrt(0.1644 + 0.01) =
  // 1.670. For "phase, one ignored", the weighted residuals 1 and -2 give sqrt((1 + 4) / 2) =
  // 1.581, the divisor being 3 - 1.
  const MisfitCase cases[] = {
      {"twice the observed", false, {2.0}, {1.0}, {1.0}, {0}, 0, ln2},
      {"twice the observed, weight 10", false, {2.0}, {1.0}, {10.0}, {0}, 0, 6.931471805599453},
      {"magnitude and phase error", false, {obs * 1.5 * std::exp(cplx(0.0, 0.1))}, {obs}, {4.0},
       {0}, 0, 1.6704583988506412},
      {"weight 0 still counts in the divisor", false, {2.0, 1e6}, {1.0, 1.0}, {1.0, 0.0}, {0, 0}, 0,
       ln2 / std::sqrt(2.0)},
      {"equal values add nothing", false, {obs, 2.0}, {obs, 1.0}, {5.0, 1.0}, {0, 0}, 0,
       ln2 / std::sqrt(2.0)},
      {"opposite sign adds pi squared", false, {-3.0}, {1.5}, {2.0}, {0}, 0,
       2.0 * std::sqrt(ln2 * ln2 + pi * pi)},
      {"ignored reading takes no part", false, {2.0, cplx(0.0, 0.0)}, {1.0, 1.0}, {1.0, 1e9},
       {0, 1}, 1, ln2},
      {"phase, one ignored", true, {0.51, 0.0, 99.0}, {0.5, 0.02, -4.0}, {100.0, 100.0, 7.0},
       {0, 0, 1}, 1, 1.5811388300841898},
      {"phase, imaginary parts unused", true, {cplx(0.3, 5.0)}, {cplx(0.1, -2.0)}, {1.0}, {0}, 0,
       0.2},
      {"phase, not wrapped", true, {6.2}, {0.0}, {1.0}, {0}, 0, 6.2},
      {"no reading", false, {}, {}, {}, {}, 0, 0.0},
      {"all ignored", false, {2.0, 3.0}, {1.0, 1.0}, {1.0, 1.0}, {1, 1}, 2, 0.0},
      {"phase, all ignored", true, {2.0}, {1.0}, {1.0}, {1}, 1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::int32_t>(c.calc.size());
    const double got =
        c.phase ? phase_rms_misfit(c.calc.data(), c.obs.data(), c.w.data(), c.ignore.data(), n,
                                   c.num_ignored)
                : rms_misfit(c.calc.data(), c.obs.data(), c.w.data(), c.ignore.data(), n,
                             c.num_ignored);
    // The tolerance scales with the expected value, so rows expecting 0 demand exactly 0, and a
    // NaN from dividing by no readings would fail.
    EXPECT_NEAR(got, c.expected, 4e-16 * c.expected);
  }
}

}  // namespace
}  // namespace vorn
