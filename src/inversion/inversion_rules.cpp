/*
 * Turns misfits into the choices that steer an inversion iteration: where a ladder of alphas
 * starts, which trial is kept, how long the step is and why iterating ends. Nothing is remembered
 * between calls, so the caller carries the best misfit (with -1.0 for none yet), the previous
 * alpha and the iteration number. The magnitude stage calls them in that order, ladder first and
 * end tests last. Only the weight updates write to caller data, and both share one template that
 * differs just in the residual passed in.
 */
#include "inversion/inversion_rules.hpp"

#include <algorithm>
#include <cmath>

namespace vorn {

double first_alpha_start(double max_column_norm, double alpha_max) {
  return std::min(alpha_max, max_column_norm);
}

double alpha_exponent_of(double rms_initial) {
  const double decades = std::log10(rms_initial);
  return decades == 0.0 ? 0.0 : kLog10Of1p7 / decades;
}

double later_alpha_start(double alpha, double rms_initial, double alpha_exponent) {
  // With a first misfit of 10 the exponent is about 0.23, so a later misfit of 10 gives 0.5 * 1.7
  // = 0.85 times alpha, and a misfit of 1 gives 0.5 times.
  return 0.5 * alpha * std::pow(rms_initial, alpha_exponent);
}

double ladder_alpha(double alpha_start, std::int32_t j, double dlog_alpha) {
  // Steps are equal in log10: from 100 with a spacing of 1/3, trial 3 is 10.
  return std::pow(10.0, std::log10(alpha_start) - j * dlog_alpha);
}

double rms_goal_of(double min_misfit_decrease, double rms_initial, double target_rms) {
  return std::max((1.0 - min_misfit_decrease) * rms_initial, target_rms);
}

TrialDecision magnitude_trial(bool best_alpha_mode, double rms, double rms_best, double rms_goal,
                              double target_rms) {
  if (!best_alpha_mode) {
    const bool reached = rms_goal > rms;
    return {reached, reached};
  }
  // Misfits 5, 3, 3.2 record the first two and stop at the third; a tie with the best also stops.
  if (rms_best == -1.0 || rms < rms_best) return {true, target_rms > rms};
  return {false, true};
}

TrialDecision phase_trial(double phase_rms, double phase_rms_best, double target_rms) {
  // The limit is negative, so with a best of 2.0 a trial must fall below about 1.9998 to count.
  if (phase_rms_best == -1.0 || (phase_rms - phase_rms_best) / phase_rms_best < kPhaseImprovement) {
    return {true, phase_rms < target_rms};
  }
  return {false, true};
}

StepStart step_start(double rms_best, double rms_initial) {
  // Must come first: the -1.0 marker is below a real misfit and would otherwise pass as a full
  // step.
  if (rms_best < 0.0) return StepStart::NoTrialAccepted;
  return rms_initial > rms_best ? StepStart::FullStep : StepStart::Halving;
}

double linear_step(double rms_initial, double rms, double s, double target_rms) {
  return (rms_initial - target_rms) * s / (rms_initial - rms);
}

QuadraticStep quadratic_step(double s_low, double s_a, double s_b, double r_0, double r_a,
                             double r_b, double target) {
  // Fits a*s^2 + b*s + c to misfit minus target, so a root is a step that meets the target.
  // Misfits 3, 1.6 and 0.7 at steps 0, 0.5 and 1 with target 1 give a = 1, b = -3.3, c = 2 and
  // roots 2.5 and 0.8; 0.8 is taken.
  const double c = r_0 - target;
  const double f_a = r_a - target;
  const double f_b = r_b - target;
  const double a = ((s_a / s_b) * (f_b - c) - (f_a - c)) / ((s_b - s_a) * s_a);
  const double b = (f_a - c) / s_a - a * s_a;
  const double q = std::sqrt(b * b - 4.0 * a * c);
  const double root1 = (q - b) / (2.0 * a);
  const double root2 = -(b + q) / (2.0 * a);
  if (s_low < root1 && root1 < s_b) return {root1, false};
  if (s_low < root2 && root2 < s_b) return {root2, false};
  return {s_b, true};
}

bool refined_step_accepted(double rms, double target_rms) { return rms <= kSingle1p1 * target_rms; }

IterationEnd end_of_iteration(std::int32_t iteration, std::int32_t max_iterations,
                              bool update_weights, double rms_initial, double rms,
                              double min_improvement_pct) {
  // Tested before the limit, so a stalled last iteration reports NotImproved.
  if (iteration > 1 && !update_weights) {
    const double improvement = (rms_initial - rms) * 100.0 / rms_initial;
    if (min_improvement_pct > improvement) return IterationEnd::NotImproved;
  }
  if (iteration == max_iterations) return IterationEnd::IterationLimit;
  return update_weights ? IterationEnd::UpdateWeights : IterationEnd::NextIteration;
}

PhaseIterationEnd end_of_phase_iteration(double phase_rms_best, double phase_rms_initial,
                                         double target_rms, std::int32_t iteration,
                                         bool update_weights) {
  if (phase_rms_best <= target_rms) return PhaseIterationEnd::Converged;
  if (phase_rms_best >= phase_rms_initial) return PhaseIterationEnd::Diverged;
  if (iteration >= kMaxPhaseIterations) return PhaseIterationEnd::IterationLimit;
  return update_weights ? PhaseIterationEnd::UpdateWeights : PhaseIterationEnd::NextIteration;
}

namespace {

// The weight update over residual sizes r(i) of the readings not ignored.
template <class Residual>
void lower_weights(double* w, const std::uint8_t* ignore, std::int32_t n, Residual r) {
  double s1 = 0.0, s2 = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ignore[i]) continue;
    const double ri = r(i);
    const double ti = std::abs(w[i] * ri);
    s1 += ti;
    s2 += std::abs(ri * (w[i] / std::sqrt(ti)));
  }
  // Fixed before any weight changes, so the result does not depend on reading order. Weights of 1
  // with residuals 4 and 1 give c = 3 / 5 = 0.6; the first weight drops to about 0.83, the second
  // would rise to 1.67 and stays.
  const double c = s2 / s1;
  for (std::int32_t i = 0; i < n; ++i) {
    if (ignore[i]) continue;
    const double lowered = w[i] / (c * std::sqrt(std::abs(r(i) * w[i])));
    // A comparison with a quotient that is not a number fails: w stays.
    if (lowered < w[i]) w[i] = lowered;
  }
}

}  // namespace

void update_mag_weights(const cplx* z_obs, const cplx* z_calc, double* w,
                        const std::uint8_t* ignore, std::int32_t n) {
  lower_weights(w, ignore, n, [&](std::int32_t i) {
    const cplx l = std::log(z_calc[i] / z_obs[i]);
    return std::sqrt((l * std::conj(l)).real());
  });
}

void update_phase_weights(const cplx* phase_obs, const cplx* phase_calc, double* w,
                          const std::uint8_t* ignore, std::int32_t n) {
  // The difference may be negative; lower_weights takes absolute values wherever the sign would
  // matter.
  lower_weights(w, ignore, n, [&](std::int32_t i) { return phase_calc[i].real() - phase_obs[i].real(); });
}

}  // namespace vorn
