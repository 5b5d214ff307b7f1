#include "inversion/magnitude_stage.hpp"

#include <algorithm>
#include <cmath>

#include "common/record_writer.hpp"
#include "inversion/inversion_rules.hpp"
#include "inversion/model_update.hpp"

namespace vorn {

namespace {

// What the head of an iteration leaves for the search.
struct IterationHead {
  bool frame_ended = false;
  double rms_initial = 0.0;
};

// What the alpha search hands to the step-length control.
struct SearchResult {
  double rms_best = -1.0;  // -1.0 when no trial was accepted
  double alpha_best = 0.0;
  // The accepted trial's pole potentials wait in the frame's spare buffers
  // (a later trial ran the last forward solution).
  bool best_in_spare = false;
};

enum class StepEnd { FrameEnded, Converged, Tests };

// Swaps the forward state's pole potentials (both sets) with the frame's
// spare buffers.
void swap_best_potentials(Run& run, Frame& frame) {
  run.forward.pole_potential.swap(frame.pole_best);
  run.forward.plain_potential.swap(frame.plain_best);
}

// Residuals ln(z_calc / z_obs) and the ignore rule: a reading whose
// computed and observed phases differ by more than pi/2 (the plain
// difference, not wrapped) takes no part in the iteration.
void magnitude_residuals(Run& run, Frame& frame) {
  const Readings& r = run.readings;
  frame.num_ignored = 0;
  for (std::int32_t i = 0; i < r.num_meas; ++i) {
    const cplx obs = r.z_obs[static_cast<std::size_t>(i)];
    const cplx calc = r.z_calc[static_cast<std::size_t>(i)];
    const double phase_obs = std::atan2(obs.imag(), obs.real());
    const double phase_calc = std::atan2(calc.imag(), calc.real());
    const bool ignored = std::abs(phase_obs - phase_calc) > kPhaseLimit;
    frame.ignore[static_cast<std::size_t>(i)] = ignored ? 1 : 0;
    if (ignored) {
      ++frame.num_ignored;
      frame.d_resid[static_cast<std::size_t>(i)] = cplx(0.0, 0.0);
    } else {
      frame.d_resid[static_cast<std::size_t>(i)] = std::log(calc / obs);
    }
  }
}

const Layout& solution_failure() {
  static const Layout kFailure("(/,' ','Solution failure - Outputing results to file')");
  return kFailure;
}

IterationHead iteration_head(Run& run, Frame& frame) {
  IterationHead head;
  ++frame.iteration;
  static const Layout kIteration("(/,' ','  Iteration ',I3)");
  say(Dest::ConsoleThenLog, kIteration, {frame.iteration});

  magnitude_residuals(run, frame);
  if (frame.num_ignored == run.readings.num_meas) {
    // No reading takes part: the misfit and the update are undefined.
    static const Layout kAllIgnored("(/,' ','Every reading ignored - writing results to file')");
    say(Dest::ConsoleThenLog, kAllIgnored);
    write_frame_files(run, frame);
    head.frame_ended = true;
    return head;
  }
  form_frame_jacobian(run, frame);

  head.rms_initial = magnitude_misfit(run, frame, run.readings.wgt_mag.data());
  static const Layout kInitial("(' ','    Initial RMS Misfit: ',F12.2,TR5,'Number of data ignored: ',I5)");
  say(Dest::ConsoleThenLog, kInitial, {head.rms_initial, frame.num_ignored});
  if (!std::isfinite(head.rms_initial)) {
    // A reading whose misfit is not a number (an observed value of 0):
    // no trial could be ranked against this misfit.
    say(Dest::ConsoleThenLog, solution_failure());
    write_frame_files(run, frame);
    head.frame_ended = true;
    return head;
  }

  if (frame.iteration == 1 && run.settings.target_rms > head.rms_initial) {
    static const Layout kShowsSolution(
        "(' ',TR4,'FATAL:  Initial RMS shows solution !',/,' ',TR8,"
        "'Your error estimates (a_wgt and b_wgt are too high)')");
    say(Dest::ConsoleThenLog, kShowsSolution);
    close_frame_files(frame);
    head.frame_ended = true;
  }
  return head;
}

// A forward solution of the current model and its magnitude misfit; false
// when the solution fails or its misfit is not a finite number (which no
// comparison could rank): the step fails as such.
bool solve_forward_misfit(Run& run, const Frame& frame, double& rms) {
  if (!solve_forward(run)) return false;
  rms = magnitude_misfit(run, frame, run.readings.wgt_mag.data());
  return std::isfinite(rms);
}

// The ladder of regularisation weights and its trials, each from m_prev.
SearchResult alpha_search(Run& run, Frame& frame, double rms_initial) {
  const Settings& s = run.settings;
  Model& m = run.model;
  Readings& r = run.readings;
  const std::int32_t np = run.mesh.num_params;

  const double alpha_start = ladder_start(run, frame, r.wgt_mag.data(), rms_initial);
  const double rms_goal = rms_goal_of(s.min_misfit_decrease, rms_initial, s.target_rms);
  const bool best_alpha_mode = s.min_misfit_decrease == 0.0;

  SearchResult result;
  for (std::int32_t j = 0; j < s.num_alpha; ++j) {
    const double alpha = ladder_alpha(alpha_start, j, s.dlog_alpha);
    double cg_tolerance = 0.0;
    std::int32_t cg_flag = 0;
    solve_inverse(frame.jac, m.m_prev.data(), m.dm.data(), run.cg, frame.d_resid.data(), r.wgt_mag.data(),
                  run.roughness, alpha, np, r.num_meas, cg_tolerance, cg_flag, run.timing);
    if (cg_flag != 0) {
      static const Layout kCgWarning("(' ',TR4,'WARNING: managed to achieve CG tolerance',' of: ',E10.3)");
      say(Dest::Log, kCgWarning, {cg_tolerance});
    }
    // A trial that gives no usable model or data is rejected: an update or
    // a forward solution that is not all finite numbers, or a misfit that
    // is not a finite number, which no comparison could rank.
    auto reject = [&] {
      static const Layout kSingular("(' ',TR4,'Alpha: ',F15.4,'   Singular martix',' in forward - rejecting')");
      say(Dest::ConsoleThenLog, kSingular, {alpha});
    };
    if (!all_finite(m.dm.data(), m.dm.size())) {
      reject();
      continue;
    }
    apply_step(run, 1.0);
    double rms = 0.0;
    if (!solve_forward_misfit(run, frame, rms)) {
      reject();
      continue;
    }
    const double roughness = roughness_product(run.roughness, m.m_par.data(), run.cg.cg_r.data());
    static const Layout kTrial("(' ',TR4,'Alpha: ',F15.4,TR8,'RMS Misfit:',F12.3,'  Roughness: ',F12.3)");
    say(Dest::ConsoleThenLog, kTrial, {alpha, rms, roughness});

    const TrialDecision decision = magnitude_trial(best_alpha_mode, rms, result.rms_best, rms_goal, s.target_rms);
    if (decision.record) {
      result.rms_best = rms;
      result.alpha_best = alpha;
      m.dm_best = m.dm;
      std::copy_n(r.z_calc.begin(), r.num_meas, frame.z_calc_best.begin());
      // While later trials run, the accepted trial's potentials wait aside,
      // so that the next iteration's Jacobian is that of the model taken.
      result.best_in_spare = !decision.end_search;
      if (result.best_in_spare) swap_best_potentials(run, frame);
    }
    if (decision.end_search) break;
  }
  return result;
}

void say_step_length(Dest dest, double s) {
  static const Layout kStep("(' ',TR4,'Step length set to',F10.5)");
  say(dest, kStep, {s});
}

void say_final_misfit(double rms) {
  static const Layout kFinal("(' ',TR4,'Final RMS Misfit:',F12.2)");
  say(Dest::ConsoleThenLog, kFinal, {rms});
}

// Shortens a step s whose misfit rms is below the target so that the misfit
// lands close to the target: a linear estimate, then a quadratic one through
// the start, the estimate and s. Failures fall back on s.
void step_refinement(Run& run, Frame& frame, double rms_initial, double rms, double s) {
  const double target = run.settings.target_rms;
  static const Layout kAborting("(/,' ','Aborting refinement of step length')");
  const double s1 = linear_step(rms_initial, rms, s, target);
  apply_step(run, s1);
  double rms1 = 0.0, rms2 = 0.0;
  if (solve_forward_misfit(run, frame, rms1)) {
    const QuadraticStep fit = quadratic_step(0.0, s1, s, rms_initial, rms1, rms, target);
    if (fit.failed) {
      static const Layout kNoFit("(/,' ','Cannot fit quadratic through step lengths')");
      say(Dest::ConsoleThenLog, kNoFit);
    }
    apply_step(run, fit.step);
    if (solve_forward_misfit(run, frame, rms2)) {
      if (refined_step_accepted(rms2, target)) {
        say_step_length(Dest::Log, fit.step);
        say_final_misfit(rms2);
        return;
      }
    } else {
      say(Dest::ConsoleThenLog, kAborting);
    }
  } else {
    say(Dest::ConsoleThenLog, kAborting);
  }
  apply_step(run, s);
}

// How much of the accepted update the iteration takes. On return with Tests
// `rms` holds the misfit of the model taken.
StepEnd step_length_control(Run& run, Frame& frame, double rms_initial, const SearchResult& search,
                            double& rms) {
  Model& m = run.model;
  Readings& r = run.readings;
  const StepStart start = step_start(search.rms_best, rms_initial);
  if (start == StepStart::NoTrialAccepted) {
    say(Dest::ConsoleThenLog, solution_failure());
    write_frame_files(run, frame);
    return StepEnd::FrameEnded;
  }
  m.dm = m.dm_best;
  std::copy_n(frame.z_calc_best.begin(), r.num_meas, r.z_calc.begin());
  rms = search.rms_best;
  frame.alpha = search.alpha_best;
  double s = 1.0;

  if (start == StepStart::FullStep) {
    say_step_length(Dest::ConsoleThenLog, 1.0);
    apply_step(run, 1.0);
    // No forward solution: z_calc is the accepted trial's, and so are the
    // pole potentials once they are back from the spare buffers.
    if (search.best_in_spare) swap_best_potentials(run, frame);
  } else {
    for (;;) {
      s *= 0.5;
      if (run.settings.min_step > s) {
        static const Layout kTooSmall("(' ','Step length too small - Outputing results to',' file')");
        say(Dest::ConsoleThenLog, kTooSmall);
        m.m_par = m.m_prev;
        apply_parameters(run);
        write_frame_files(run, frame);
        return StepEnd::FrameEnded;
      }
      apply_step(run, s);
      if (!solve_forward_misfit(run, frame, rms)) {
        say(Dest::ConsoleThenLog, solution_failure());
        write_frame_files(run, frame);
        return StepEnd::FrameEnded;
      }
      if (rms < rms_initial) {
        say_step_length(Dest::ConsoleThenLog, s);
        break;
      }
    }
  }
  say_final_misfit(rms);

  if (rms < run.settings.target_rms) {
    step_refinement(run, frame, rms_initial, rms, s);
    return StepEnd::Converged;
  }
  return StepEnd::Tests;
}

// The tests after a step that left the misfit at or above the target.
// Returns FrameEnded, Converged (a weight update that overshoots), or Tests
// for the next iteration.
StepEnd end_of_iteration_tests(Run& run, Frame& frame, double rms_initial, double rms) {
  const Settings& s = run.settings;
  Readings& r = run.readings;
  const IterationEnd end =
      end_of_iteration(frame.iteration, s.max_iterations, s.update_weights, rms_initial, rms, s.min_improvement_pct);
  switch (end) {
    case IterationEnd::NotImproved: {
      static const Layout kNotImproved("(/,' ','Solution not improved - Outputing results to file')");
      say(Dest::ConsoleThenLog, kNotImproved);
      write_frame_files(run, frame);
      return StepEnd::FrameEnded;
    }
    case IterationEnd::IterationLimit: {
      static const Layout kNotConverged("(/,' ',TR4,'WARNING: Solution not converged in ',I3,' iterations')");
      say(Dest::LogThenConsole, kNotConverged, {frame.iteration});
      write_frame_files(run, frame);
      return StepEnd::FrameEnded;
    }
    case IterationEnd::UpdateWeights: {
      const std::size_t nm = static_cast<std::size_t>(r.num_meas);
      std::copy_n(r.wgt_mag.begin(), nm, frame.wgt_new.begin());
      update_mag_weights(r.z_obs.data(), r.z_calc.data(), frame.wgt_new.data(), frame.ignore.data(), r.num_meas);
      const double rms_new = magnitude_misfit(run, frame, frame.wgt_new.data());
      if (rms_new <= s.target_rms) {
        static const Layout kOvershoot(
            "(' ',TR4,'Attempted to update data weights and caused',' overshoot',/,' ',TR4,"
            "'treating as converged')");
        say(Dest::LogThenConsole, kOvershoot);
        return StepEnd::Converged;
      }
      std::copy_n(frame.wgt_new.begin(), nm, r.wgt_mag.begin());
      static const Layout kUpdated("(' ',TR4,'Updated data weights')");
      say(Dest::LogThenConsole, kUpdated);
      break;
    }
    case IterationEnd::NextIteration:
      break;
  }
  run.model.m_prev = run.model.m_par;
  return StepEnd::Tests;
}

}  // namespace

StageEnd magnitude_stage(Run& run, Frame& frame) {
  frame.iteration = 0;
  for (;;) {
    const IterationHead head = iteration_head(run, frame);
    if (head.frame_ended) return StageEnd::FrameEnded;
    const SearchResult search = alpha_search(run, frame, head.rms_initial);
    double rms = 0.0;
    StepEnd end = step_length_control(run, frame, head.rms_initial, search, rms);
    if (end == StepEnd::Tests) end = end_of_iteration_tests(run, frame, head.rms_initial, rms);
    if (end == StepEnd::FrameEnded) return StageEnd::FrameEnded;
    if (end == StepEnd::Converged) return StageEnd::Converged;
  }
}

}  // namespace vorn
