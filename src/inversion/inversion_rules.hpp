// The decisions of the inversion control, as small pure functions of plain
// values: the ladder of regularisation weights, which alpha trial is kept
// and whether the search goes on, how the step length starts, the quadratic
// refinement of the step, the tests that end an iteration, and the robust
// lowering of the data weights. The stages call them and stay a straight
// read of what happens; the tests check each rule against its table.
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace vorn {

// log10(1.7): the exponent of the later ladders is log10(1.7) / log10 of the
// first misfit, so a stage whose misfit falls to 1 starts its later ladders
// at 0.5 * 1.7 = 0.85 times the weight it accepted.
inline constexpr double kLog10Of1p7 = 0.2304489213782739;
// Readings whose computed and observed phases differ by more than this (a
// ten-digit pi/2, radians) take no part in an iteration.
inline constexpr double kPhaseLimit = 1.570796327;
// A phase trial is a new best when it lowers the best misfit by more than
// this relative amount (-1e-4 as a single-precision constant).
inline constexpr double kPhaseImprovement = static_cast<double>(-1e-4f);
inline constexpr std::int32_t kMaxPhaseIterations = 5;

// ---------------------------------------------------------------------------
// The ladder of regularisation weights.

// First ladder of a stage: the largest weighted squared column norm of the
// Jacobian, capped at alpha_max.
double first_alpha_start(double max_column_norm, double alpha_max);

// log10(1.7) / log10(rms_initial) of a stage's first iteration. A first
// misfit of exactly 1 has no such exponent; it is taken as 0, so the later
// ladders start at half the weight accepted before.
double alpha_exponent_of(double rms_initial);

// Later ladders: 0.5 * alpha * rms_initial ^ alpha_exponent, alpha being the
// weight accepted in the previous iteration (not capped).
double later_alpha_start(double alpha, double rms_initial, double alpha_exponent);

// Trial j (from 0) of a ladder: 10 ^ (log10(alpha_start) - j * dlog_alpha).
double ladder_alpha(double alpha_start, std::int32_t j, double dlog_alpha);

// The misfit a magnitude search aims at: max((1 - f) * rms_initial, target).
double rms_goal_of(double min_misfit_decrease, double rms_initial, double target_rms);

// ---------------------------------------------------------------------------
// Acceptance of a trial whose forward solution succeeded (a failed trial is
// rejected and the search goes on, in both stages).

struct TrialDecision {
  bool record;      // the trial becomes the accepted (best) one
  bool end_search;  // no further trial of the ladder is tried
};

// Magnitude stage. rms_best is -1.0 while no trial is recorded.
//  first-success mode (min_misfit_decrease not 0): a trial below rms_goal
//    (strictly) is recorded and ends the search; any other goes on;
//  best-alpha mode (min_misfit_decrease 0): a first trial, or one strictly
//    below rms_best, is recorded, and ends the search when it is strictly
//    below target_rms; a trial no better than the best ends the search
//    unrecorded.
TrialDecision magnitude_trial(bool best_alpha_mode, double rms, double rms_best, double rms_goal,
                              double target_rms);

// Phase-improvement stage: the first successful trial, or one whose relative
// change (rms - best) / best is below kPhaseImprovement, is recorded and ends
// the search when strictly below target_rms; any other ends the search
// unrecorded.
TrialDecision phase_trial(double phase_rms, double phase_rms_best, double target_rms);

// ---------------------------------------------------------------------------
// Step length of a magnitude iteration.

enum class StepStart {
  NoTrialAccepted,  // rms_best < 0: the frame ends ("Solution failure")
  FullStep,         // rms_initial > rms_best: the whole update, no new solve
  Halving,          // the best trial did not lower the misfit: halve the step
};
StepStart step_start(double rms_best, double rms_initial);

// The step of the linear refinement: where the line through (0, rms_initial)
// and (s, rms) reaches the target.
double linear_step(double rms_initial, double rms, double s, double target_rms);

// The root of the quadratic through (0, r_0 - target), (s_a, r_a - target)
// and (s_b, r_b - target) that lies strictly between s_low and s_b (the
// first root tried first); s_b with `failed` set when neither does (a
// negative discriminant, a = 0 or s_a = 0 give roots that are not numbers).
struct QuadraticStep {
  double step;
  bool failed;
};
QuadraticStep quadratic_step(double s_low, double s_a, double s_b, double r_0, double r_a,
                             double r_b, double target);

// The refined step is kept when its misfit is at most 1.1 * target (1.1 as a
// single-precision constant, the product in double).
bool refined_step_accepted(double rms, double target_rms);

// ---------------------------------------------------------------------------
// End of a magnitude iteration whose misfit after the step is at or above
// the target.

enum class IterationEnd {
  NotImproved,     // the frame ends: less than 1 % better (iteration 2 on, no weight update)
  IterationLimit,  // the frame ends: iteration == max_iterations
  UpdateWeights,   // lower the magnitude weights, then go on or converge
  NextIteration,
};
IterationEnd end_of_iteration(std::int32_t iteration, std::int32_t max_iterations,
                              bool update_weights, double rms_initial, double rms,
                              double min_improvement_pct);

// End of a phase-improvement iteration, after its best trial is applied.
enum class PhaseIterationEnd {
  Converged,       // best misfit <= target
  Diverged,        // best misfit >= the misfit at the head: restore the model
  IterationLimit,  // the fifth iteration
  UpdateWeights,   // lower the phase weights, then go on or converge
  NextIteration,
};
PhaseIterationEnd end_of_phase_iteration(double phase_rms_best, double phase_rms_initial,
                                         double target_rms, std::int32_t iteration,
                                         bool update_weights);

// ---------------------------------------------------------------------------
// Robust lowering of data weights, over the readings whose ignore flag is 0:
// with r_i the size of the reading's residual and w_i its weight,
// S1 = sum |w_i r_i|, S2 = sum |r_i (w_i / sqrt|w_i r_i|)|, c = S2 / S1, and
// w_i := min(w_i, w_i / (c sqrt|r_i w_i|)); a quotient that is not a number
// leaves w_i. Weights never rise; ignored readings keep theirs. When some
// reading has w_i r_i = 0, S2 and c are not numbers and no weight changes.

// Magnitude weights: r_i = |ln(z_calc / z_obs)| (modulus of the complex log).
void update_mag_weights(const cplx* z_obs, const cplx* z_calc, double* w,
                        const std::uint8_t* ignore, std::int32_t n);

// Phase weights: r_i = Re phase_calc - Re phase_obs (radians, not wrapped).
void update_phase_weights(const cplx* phase_obs, const cplx* phase_calc, double* w,
                          const std::uint8_t* ignore, std::int32_t n);

}  // namespace vorn
