/*
 * Reduces calculated and observed readings to one weighted root-mean-square number, from complex
 * log-ratios or from real-part differences; both measures consult a shared injection table just
 * before their normal return.
 */
#include "inversion/misfit.hpp"

#include <cmath>

#include "common/call_injection.hpp"

namespace vorn {

namespace {

// Calls of each measure to spoil (test hook).
CallInjection g_not_a_number[2];

// The enum value is the index, so the table needs one slot per measure.
bool take_injection(MisfitMeasure measure) { return g_not_a_number[static_cast<int>(measure)].take(); }

}  // namespace

void inject_misfit_not_a_number(MisfitMeasure measure, std::int32_t skip, std::int32_t times) {
  g_not_a_number[static_cast<int>(measure)] = CallInjection{skip, times};
}

double rms_misfit(const cplx* calc, const cplx* obs, const double* w, const std::uint8_t* ignore,
                  std::int32_t n, std::int32_t num_ignored) {
  const std::int32_t used = n - num_ignored;
  // Avoids dividing by zero; a call that ends here does not use up a pending injection.
  if (used < 1) return 0.0;
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ignore[i]) continue;
    // Real part: log amplitude ratio; imaginary part: phase difference within ±pi. With calc = 2
    // obs, l = (0.693, 0), adding about 0.48 w^2.
    const cplx l = std::log(calc[i] / obs[i]);
    sum += w[i] * w[i] * (l.real() * l.real() + l.imag() * l.imag());
  }
  if (take_injection(MisfitMeasure::Magnitude)) return std::nan("");
  return std::sqrt(sum / static_cast<double>(used));
}

double phase_rms_misfit(const cplx* calc, const cplx* obs, const double* w,
                        const std::uint8_t* ignore, std::int32_t n, std::int32_t num_ignored) {
  const std::int32_t used = n - num_ignored;
  if (used < 1) return 0.0;
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ignore[i]) continue;
    // Phases of 3.1 and -3.1 differ by 6.2 here, although the angles nearly coincide.
    const double d = calc[i].real() - obs[i].real();
    sum += w[i] * w[i] * d * d;
  }
  if (take_injection(MisfitMeasure::Phase)) return std::nan("");
  return std::sqrt(sum / static_cast<double>(used));
}

}  // namespace vorn
