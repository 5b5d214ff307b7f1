// The decisions of the inversion control, checked against their tables: the
// ladder, the acceptance of trials in both search modes and in the phase
// stage, the start of the step length, the quadratic refinement, the tests
// that end an iteration, and the weight updates.
#include "inversion/inversion_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace vorn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Ladder, TenWeightsAThirdOfADecadeApart) {
  const double dlog = 3.0 / (10 - 1);
  const double expected[10] = {1000, 464.1589, 215.4435, 100, 46.4159, 21.5443, 10, 4.6416, 2.1544, 1};
  for (int j = 0; j < 10; ++j) {
    EXPECT_NEAR(ladder_alpha(1000.0, j, dlog), expected[j], 5e-5) << "trial " << j;
  }
  EXPECT_EQ(first_alpha_start(3.0e11, 1.0e11), 1.0e11);
  EXPECT_EQ(first_alpha_start(250.0, 1.0e11), 250.0);
}

TEST(Ladder, LaterLaddersFollowTheMisfit) {
  const double exponent = alpha_exponent_of(4.0);
  EXPECT_DOUBLE_EQ(exponent, 0.3827673731814885);
  EXPECT_DOUBLE_EQ(later_alpha_start(100.0, 2.0, exponent), 65.19202405202648);
  EXPECT_NEAR(later_alpha_start(100.0, 4.0, exponent), 85.0, 1e-12);  // 0.5 * 1.7 * 100
  // A first misfit of exactly 1 has no exponent: later ladders start at half
  // the weight accepted, and the later ladder is not capped.
  EXPECT_EQ(alpha_exponent_of(1.0), 0.0);
  EXPECT_EQ(later_alpha_start(4.0e11, 3.0, 0.0), 2.0e11);
}

TEST(Ladder, MisfitGoalOfTheSearch) {
  EXPECT_EQ(rms_goal_of(0.25, 8.0, 1.0), 6.0);
  EXPECT_EQ(rms_goal_of(0.25, 8.0, 7.0), 7.0);
  EXPECT_EQ(rms_goal_of(0.0, 8.0, 1.0), 8.0);
}

// Runs the decisions of a search over a sequence of trial misfits (no value:
// the trial's forward solution failed). Returns the index of the accepted
// trial (-1 for none) and how many trials ran.
struct SearchOutcome {
  int accepted;
  int trials_run;
};

SearchOutcome run_search(bool best_alpha_mode, const std::vector<std::optional<double>>& misfits,
                         double rms_goal, double target, bool phase = false) {
  double best = -1.0;
  SearchOutcome out{-1, 0};
  for (std::size_t j = 0; j < misfits.size(); ++j) {
    ++out.trials_run;
    if (!misfits[j]) continue;
    const TrialDecision d = phase ? phase_trial(*misfits[j], best, target)
                                  : magnitude_trial(best_alpha_mode, *misfits[j], best, rms_goal, target);
    if (d.record) {
      best = *misfits[j];
      out.accepted = static_cast<int>(j);
    }
    if (d.end_search) break;
  }
  return out;
}

TEST(Search, TrialsOfBothMagnitudeModes) {
  using M = std::vector<std::optional<double>>;
  struct Case {
    const char* name;
    bool best_alpha_mode;
    M misfits;
    double goal, target;
    int accepted, trials_run;
  };
  const std::optional<double> failed;
  const Case cases[] = {
      // First success: a misfit equal to the goal is not below it.
      {"first success, goal reached exactly then passed", false, {7.0, 6.0, 5.9, 5.0}, 6.0, 1.0, 2, 3},
      {"first success, never reached", false, {7.0, 6.5, 6.2}, 6.0, 1.0, -1, 3},
      {"first success, failures go on", false, {failed, failed, 5.0}, 6.0, 1.0, 2, 3},
      // Best alpha: an equal misfit is no better and ends the search.
      {"best alpha 5, 4, 4", true, {5.0, 4.0, 4.0, 3.0}, 0.0, 1.0, 1, 3},
      {"best alpha goes on while each improves", true, {5.0, 4.0, 3.0, 2.0, 1.5}, 0.0, 1.0, 4, 5},
      {"best alpha ends below the target", true, {5.0, 3.4, 3.0}, 0.0, 3.5, 1, 2},
      {"best alpha, a failure does not end the search", true, {5.0, failed, 4.0, 4.5}, 0.0, 1.0, 2, 4},
      {"best alpha, the first success is kept whatever it is", true, {failed, 9.0, 9.5}, 0.0, 1.0, 1, 3},
      {"best alpha, every trial fails", true, {failed, failed}, 0.0, 1.0, -1, 2},
  };
  for (const Case& c : cases) {
    const SearchOutcome o = run_search(c.best_alpha_mode, c.misfits, c.goal, c.target);
    EXPECT_EQ(o.accepted, c.accepted) << c.name;
    EXPECT_EQ(o.trials_run, c.trials_run) << c.name;
  }
}

TEST(Search, PhaseTrialsNeedARelativeGainAboveTheThreshold) {
  EXPECT_DOUBLE_EQ(kPhaseImprovement, -9.999999747378752e-05);
  // 1 + k is exact, so the relative change equals the threshold exactly.
  const double at_threshold = 1.0 + kPhaseImprovement;
  ASSERT_EQ((at_threshold - 1.0) / 1.0, kPhaseImprovement);
  using M = std::vector<std::optional<double>>;
  struct Case {
    const char* name;
    M misfits;
    double target;
    int accepted, trials_run;
  };
  const std::optional<double> failed;
  const Case cases[] = {
      {"the first success is always the best", {failed, 9.0, 8.0, 8.5}, 1.0, 2, 4},
      {"a gain of exactly the threshold ends the search", {1.0, at_threshold, 0.5}, 0.1, 0, 2},
      {"just beyond the threshold is kept", {1.0, std::nextafter(at_threshold, 0.0), 0.5}, 0.1, 2, 3},
      {"below the target ends the search", {5.0, 2.0, 0.9, 0.5}, 1.0, 2, 3},
      {"a failure does not end it", {5.0, failed, 4.0}, 1.0, 2, 3},
  };
  for (const Case& c : cases) {
    const SearchOutcome o = run_search(true, c.misfits, 0.0, c.target, true);
    EXPECT_EQ(o.accepted, c.accepted) << c.name;
    EXPECT_EQ(o.trials_run, c.trials_run) << c.name;
  }
}

TEST(StepLength, HowTheStepStarts) {
  EXPECT_EQ(step_start(-1.0, 3.0), StepStart::NoTrialAccepted);
  EXPECT_EQ(step_start(2.0, 3.0), StepStart::FullStep);
  EXPECT_EQ(step_start(3.0, 3.0), StepStart::Halving);  // no better than the start
  EXPECT_EQ(step_start(4.0, 3.0), StepStart::Halving);
}

TEST(StepLength, QuadraticRefinement) {
  // Misfits from a quadratic r(s) = 4 - 6 s + 3 s^2 (r(0) = 4): the root of
  // r(s) = 2 between 0 and s_b = 1 is 1 - sqrt(1/3).
  auto r = [](double s) { return 4.0 - 6.0 * s + 3.0 * s * s; };
  const QuadraticStep fit = quadratic_step(0.0, 0.5, 1.0, r(0.0), r(0.5), r(1.0), 2.0);
  EXPECT_FALSE(fit.failed);
  EXPECT_NEAR(fit.step, 1.0 - std::sqrt(1.0 / 3.0), 1e-12);
  // A straight line: a = 0, the roots are not numbers.
  auto line = [](double s) { return 4.0 - 3.0 * s; };
  const QuadraticStep flat = quadratic_step(0.0, 0.5, 1.0, line(0.0), line(0.5), line(1.0), 2.0);
  EXPECT_TRUE(flat.failed);
  EXPECT_EQ(flat.step, 1.0);
  // No root: the parabola stays above the target (negative discriminant).
  const QuadraticStep none = quadratic_step(0.0, 0.5, 1.0, 4.0, 3.5, 3.8, 1.0);
  EXPECT_TRUE(none.failed);
  EXPECT_EQ(none.step, 1.0);
  // s_a = 0 (the misfit at the start equals the target): no fit.
  EXPECT_TRUE(quadratic_step(0.0, 0.0, 1.0, 2.0, 2.0, 1.5, 2.0).failed);
  // A root at s_b itself is not strictly inside.
  const QuadraticStep edge = quadratic_step(0.0, 0.5, 1.0, r(0.0), r(0.5), r(1.0), r(1.0));
  EXPECT_TRUE(edge.failed);

  EXPECT_DOUBLE_EQ(linear_step(4.0, 1.0, 1.0, 2.0), 2.0 / 3.0);
  EXPECT_EQ(linear_step(2.0, 1.0, 0.5, 2.0), 0.0);  // the start already at the target
}

TEST(StepLength, RefinedStepIsKeptUpToOnePointOneTimesTheTarget) {
  const double bound = 1.100000023841858 * 2.0;
  EXPECT_TRUE(refined_step_accepted(bound, 2.0));
  EXPECT_FALSE(refined_step_accepted(std::nextafter(bound, 3.0), 2.0));
  EXPECT_TRUE(refined_step_accepted(1.0, 2.0));
}

TEST(EndOfIteration, TestsInTheirOrder) {
  struct Case {
    const char* name;
    int iteration, max_iterations;
    bool update_weights;
    double rms_initial, rms;
    IterationEnd expected;
  };
  const Case cases[] = {
      {"one iteration allowed", 1, 1, false, 4.0, 3.0, IterationEnd::IterationLimit},
      {"iteration 1 needs no improvement", 1, 5, false, 4.0, 3.99, IterationEnd::NextIteration},
      {"iteration 1 with weight update", 1, 5, true, 4.0, 3.99, IterationEnd::UpdateWeights},
      {"weight update in the last iteration: the limit", 5, 5, true, 4.0, 3.99, IterationEnd::IterationLimit},
      {"with weight update no improvement test", 3, 5, true, 4.0, 4.0, IterationEnd::UpdateWeights},
      {"below one percent in the last iteration", 5, 5, false, 4.0, 3.99, IterationEnd::NotImproved},
      {"exactly one percent passes", 2, 5, false, 4.0, 3.96, IterationEnd::NextIteration},
      {"exactly one percent in the last iteration", 5, 5, false, 4.0, 3.96, IterationEnd::IterationLimit},
      {"a limit of 0 never triggers", 7, 0, false, 4.0, 2.0, IterationEnd::NextIteration},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(end_of_iteration(c.iteration, c.max_iterations, c.update_weights, c.rms_initial, c.rms, 1.0),
              c.expected)
        << c.name;
  }
}

TEST(EndOfIteration, PhaseTestsInTheirOrder) {
  struct Case {
    const char* name;
    double best, initial, target;
    int iteration;
    bool update_weights;
    PhaseIterationEnd expected;
  };
  const Case cases[] = {
      {"converged before diverged", 1.0, 0.9, 1.0, 1, false, PhaseIterationEnd::Converged},
      {"an equal misfit diverges, also in iteration 1", 2.0, 2.0, 1.0, 1, true, PhaseIterationEnd::Diverged},
      {"the fifth iteration makes no weight update", 1.5, 2.0, 1.0, 5, true, PhaseIterationEnd::IterationLimit},
      {"weight update", 1.5, 2.0, 1.0, 4, true, PhaseIterationEnd::UpdateWeights},
      {"next iteration", 1.5, 2.0, 1.0, 2, false, PhaseIterationEnd::NextIteration},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(end_of_phase_iteration(c.best, c.initial, c.target, c.iteration, c.update_weights), c.expected)
        << c.name;
  }
}

TEST(Weights, MagnitudeUpdateLowersLargeResidualsOnly) {
  // Residuals |ln(calc/obs)| of 0.1, 0.2 (a phase error), 0.4 and 0.8 with
  // weight 10 each; the fourth is ignored. The expected weights are worked
  // out from the sums of the three others.
  const std::vector<cplx> obs(4, cplx(1.0, 0.0));
  const std::vector<cplx> calc = {std::exp(cplx(0.1, 0.0)), std::exp(cplx(0.0, 0.2)), std::exp(cplx(0.4, 0.0)),
                                  std::exp(cplx(0.8, 0.0))};
  std::vector<double> w(4, 10.0);
  const std::vector<std::uint8_t> ignore = {0, 0, 0, 1};
  update_mag_weights(obs.data(), calc.data(), w.data(), ignore.data(), 4);
  const double r[3] = {0.1, 0.2, 0.4};
  double s1 = 0.0, s2 = 0.0;
  for (double ri : r) {
    s1 += 10.0 * ri;
    s2 += ri * 10.0 / std::sqrt(10.0 * ri);
  }
  const double c = s2 / s1;
  for (int i = 0; i < 3; ++i) {
    const double lowered = 10.0 / (c * std::sqrt(r[i] * 10.0));
    EXPECT_NEAR(w[i], std::min(10.0, lowered), 1e-12) << "reading " << i + 1;
  }
  EXPECT_EQ(w[0], 10.0);  // a small residual keeps its weight
  EXPECT_LT(w[2], 10.0);
  EXPECT_EQ(w[3], 10.0);  // ignored
}

TEST(Weights, AReadingFittedExactlyLeavesEveryWeight) {
  const std::vector<cplx> obs = {cplx(2.0, 0.1), cplx(1.0, 0.0), cplx(3.0, -0.2)};
  const std::vector<cplx> calc = {cplx(2.0, 0.1), cplx(1.5, 0.0), cplx(9.0, -0.2)};
  std::vector<double> w = {5.0, 5.0, 5.0};
  update_mag_weights(obs.data(), calc.data(), w.data(), std::vector<std::uint8_t>(3, 0).data(), 3);
  EXPECT_EQ(w, std::vector<double>({5.0, 5.0, 5.0}));
  // The same in the phase update, and a weight that is not a number stays.
  const std::vector<cplx> phase_obs = {cplx(0.01, 0.0), cplx(0.02, 0.0), cplx(0.0, 0.0)};
  const std::vector<cplx> phase_calc = {cplx(0.01, 0.0), cplx(0.5, 0.0), cplx(0.9, 0.0)};
  std::vector<double> wp = {100.0, 100.0, kNaN};
  update_phase_weights(phase_obs.data(), phase_calc.data(), wp.data(), std::vector<std::uint8_t>(3, 0).data(), 3);
  EXPECT_EQ(wp[0], 100.0);
  EXPECT_EQ(wp[1], 100.0);
  EXPECT_TRUE(std::isnan(wp[2]));
}

TEST(Weights, PhaseUpdateNeverRaisesAWeight) {
  const std::vector<cplx> obs(5, cplx(0.0, 0.0));
  const std::vector<cplx> calc = {cplx(0.001, 0), cplx(-0.004, 0), cplx(0.02, 0), cplx(-0.3, 0), cplx(2.0, 0)};
  std::vector<double> w = {500.0, 200.0, 500.0, 100.0, 50.0};
  const std::vector<double> before = w;
  const std::vector<std::uint8_t> ignore = {0, 0, 0, 0, 1};
  update_phase_weights(obs.data(), calc.data(), w.data(), ignore.data(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_LE(w[i], before[i]) << "reading " << i + 1;
  EXPECT_LT(w[3], before[3]);  // the largest weighted residual falls
  EXPECT_EQ(w[4], before[4]);  // ignored
}

}  // namespace
}  // namespace vorn
