#include "inversion/phase_stage.hpp"

#include <algorithm>
#include <cmath>

#include "common/record_writer.hpp"
#include "inversion/inversion_rules.hpp"
#include "inversion/misfit.hpp"
#include "inversion/model_update.hpp"

namespace vorn {

namespace {

// The phase part of log_sigma of every element with a parameter := Re
// m_phase of its parameter; the magnitude part stays.
void apply_phase_model(Run& run) {
  const Mesh& mesh = run.mesh;
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    const std::int32_t p = mesh.elem_param[static_cast<std::size_t>(e)];
    if (p == 0) continue;
    cplx& ls = run.model.log_sigma[static_cast<std::size_t>(e)];
    ls = cplx(ls.real(), run.model.m_phase[static_cast<std::size_t>(p - 1)].real());
  }
}

// phase_calc(i) := (phase of z_calc(i), 0).
void computed_phases(Run& run, Frame& frame) {
  const Readings& r = run.readings;
  for (std::int32_t i = 0; i < r.num_meas; ++i) {
    const cplx z = r.z_calc[static_cast<std::size_t>(i)];
    frame.phase_calc[static_cast<std::size_t>(i)] = cplx(std::atan2(z.imag(), z.real()), 0.0);
  }
}

double phase_misfit(const Run& run, const Frame& frame, const double* w) {
  return phase_rms_misfit(frame.phase_calc.data(), frame.phase_obs.data(), w, frame.ignore.data(),
                          run.readings.num_meas, frame.num_ignored);
}

// Every entry of the Jacobian replaced by its real part.
void make_jacobian_real(Frame& frame) {
  for (cplx& v : frame.jac) v = cplx(v.real(), 0.0);
}

// The ignore rule of the stage on the plain phase differences: an ignored
// reading gets a zero residual and a zero row of the Jacobian.
void phase_residuals(Run& run, Frame& frame) {
  const std::size_t nm = static_cast<std::size_t>(run.readings.num_meas);
  frame.num_ignored = 0;
  for (std::size_t i = 0; i < nm; ++i) {
    const double diff = frame.phase_calc[i].real() - frame.phase_obs[i].real();
    if (std::abs(diff) > kPhaseLimit) {
      frame.ignore[i] = 1;
      ++frame.num_ignored;
      frame.d_resid[i] = cplx(0.0, 0.0);
      for (std::size_t p = 0; p < static_cast<std::size_t>(run.mesh.num_params); ++p) frame.jac[p * nm + i] = cplx(0.0, 0.0);
    } else {
      frame.ignore[i] = 0;
      frame.d_resid[i] = cplx(diff, 0.0);
    }
  }
}

const Layout& aborting_failure() {
  static const Layout kFailure("(/,' ','Solution failure - Aborting phase improvement')");
  return kFailure;
}

void say_not_converged(std::int32_t iteration) {
  static const Layout kNotConverged("(/,' ',TR4,'WARNING: Solution not converged in ',I3,' iterations')");
  say(Dest::LogThenConsole, kNotConverged, {iteration});
}

// Head of a phase iteration; returns the misfit of the accepted model, or a
// negative value when the stage ends here.
double phase_iteration_head(Run& run, Frame& frame) {
  ++frame.iteration;
  static const Layout kIteration("(/,' ',TR2,'Iteration ',I3)");
  say(Dest::ConsoleThenLog, kIteration, {frame.iteration});

  if (!solve_forward(run)) {
    // A Jacobian and residuals formed from the zeros of a failed solution
    // would mean nothing: the frame results follow from the last good state
    // (in the first iteration, the magnitude stage's Jacobian made real).
    if (frame.iteration == 1) make_jacobian_real(frame);
    say(Dest::ConsoleThenLog, aborting_failure());
    return -1.0;
  }
  // The rows of the readings flagged by the previous residual step are zero.
  form_frame_jacobian(run, frame);
  make_jacobian_real(frame);
  computed_phases(run, frame);
  phase_residuals(run, frame);
  if (frame.num_ignored == run.readings.num_meas) {
    static const Layout kAllIgnored("(/,' ','Every reading ignored - Aborting phase improvement')");
    say(Dest::ConsoleThenLog, kAllIgnored);
    return -1.0;
  }

  const double phase_rms_initial = phase_misfit(run, frame, run.readings.wgt_phase.data());
  static const Layout kInitial("(' ',TR4,'Initial Phase RMS Misfit: ',F12.3,TR4,'Number of data ignored: ',I5)");
  say(Dest::ConsoleThenLog, kInitial, {phase_rms_initial, frame.num_ignored});
  if (!std::isfinite(phase_rms_initial)) {
    // Weights so large that the misfit overflows: no trial could be ranked
    // against it, and the model update would not be a number.
    say(Dest::ConsoleThenLog, aborting_failure());
    return -1.0;
  }
  if (phase_rms_initial < run.settings.target_rms) {
    static const Layout kShowsSolution(
        "(/,' ','WARNING:  Initial RMS shows solution ! - ','Your error estimates (or c_wgt) are too high')");
    static const Layout kConverged("(/,' ','Solution converged - Outputing results to file')");
    say(Dest::ConsoleThenLog, frame.iteration == 1 ? kShowsSolution : kConverged);
    return -1.0;
  }
  return phase_rms_initial;
}

struct PhaseSearch {
  double phase_rms_best = -1.0;
  double alpha_best = 0.0;
};

// The ladder of regularisation weights on the phase residuals; every trial
// starts from m_prev.
PhaseSearch phase_alpha_search(Run& run, Frame& frame, double phase_rms_initial) {
  const Settings& s = run.settings;
  Model& m = run.model;
  Readings& r = run.readings;
  const std::int32_t np = run.mesh.num_params;

  const double alpha_start = ladder_start(run, frame, r.wgt_phase.data(), phase_rms_initial);

  PhaseSearch result;
  for (std::int32_t j = 0; j < s.num_alpha; ++j) {
    m.m_phase = m.m_prev;
    const double alpha = ladder_alpha(alpha_start, j, s.dlog_alpha);
    double cg_tolerance = 0.0;
    std::int32_t cg_flag = 0;
    solve_inverse(frame.jac, m.m_phase.data(), m.dm.data(), run.cg, frame.d_resid.data(), r.wgt_phase.data(),
                  run.roughness, alpha, np, r.num_meas, cg_tolerance, cg_flag, run.timing);
    if (cg_flag != 0) {
      static const Layout kCgWarning("(' ','    WARNING: managed to achieve CG tolerance',' of: ',E10.3)");
      say(Dest::ConsoleThenLog, kCgWarning, {cg_tolerance});
    }
    // A trial that gives no usable model or data is rejected: an update or
    // a forward solution that is not all finite numbers, or a misfit that
    // is not a finite number, which no comparison could rank.
    auto reject = [&] {
      static const Layout kSingular(
          "(' ',TR4,'Alpha: ',F13.4,TR2,'Singular martix',' in forward solution - rejecting')");
      say(Dest::ConsoleThenLog, kSingular, {alpha});
    };
    if (!all_finite(m.dm.data(), m.dm.size())) {
      reject();
      continue;
    }
    for (std::size_t p = 0; p < m.m_phase.size(); ++p) m.m_phase[p] = m.m_prev[p] + m.dm[p];
    apply_phase_model(run);
    if (!solve_forward(run)) {
      reject();
      continue;
    }
    computed_phases(run, frame);
    const double phase_rms = phase_misfit(run, frame, r.wgt_phase.data());
    if (!std::isfinite(phase_rms)) {
      reject();
      continue;
    }
    const double roughness = roughness_product(run.roughness, m.m_phase.data(), run.cg.cg_r.data());
    static const Layout kTrial("(' ',TR4,'Alpha: ',F13.4,TR4,'Phase RMS Misfit:',F12.3,'  Roughness: ',F12.3)");
    say(Dest::ConsoleThenLog, kTrial, {alpha, phase_rms, roughness});

    const TrialDecision decision = phase_trial(phase_rms, result.phase_rms_best, s.target_rms);
    if (decision.record) {
      result.phase_rms_best = phase_rms;
      result.alpha_best = alpha;
      m.dm_best = m.dm;
    }
    if (decision.end_search) break;
  }
  return result;
}

}  // namespace

void phase_stage(Run& run, Frame& frame) {
  Model& m = run.model;
  Readings& r = run.readings;
  const Settings& s = run.settings;
  static const Layout kStart("(/,' ','Final phase improvement')");
  say(Dest::ConsoleThenLog, kStart);
  for (std::int32_t i = 0; i < r.num_meas; ++i) {
    const cplx z = r.z_obs[static_cast<std::size_t>(i)];
    frame.phase_obs[static_cast<std::size_t>(i)] = cplx(std::atan2(z.imag(), z.real()), 0.0);
  }
  std::fill(m.m_prev.begin(), m.m_prev.end(), cplx(0.0, 0.0));
  std::fill(m.m_phase.begin(), m.m_phase.end(), cplx(0.0, 0.0));
  // Every element loses its phase part, fixed elements included; later
  // frames do not restore it.
  for (cplx& ls : m.log_sigma) ls = cplx(ls.real(), 0.0);
  frame.iteration = 0;

  for (;;) {
    const double phase_rms_initial = phase_iteration_head(run, frame);
    if (phase_rms_initial < 0.0) return;

    const PhaseSearch search = phase_alpha_search(run, frame, phase_rms_initial);
    m.dm = m.dm_best;
    if (search.phase_rms_best == -1.0) {
      say(Dest::ConsoleThenLog, aborting_failure());
      return;
    }
    frame.alpha = search.alpha_best;
    // The best trial in full; the next iteration's head solves for it.
    for (std::size_t p = 0; p < m.m_phase.size(); ++p) m.m_phase[p] = m.m_prev[p] + m.dm_best[p];
    apply_phase_model(run);
    static const Layout kPhaseRms("(' ',TR4,'Phase RMS Misfit:',F12.3)");
    say(Dest::ConsoleThenLog, kPhaseRms, {search.phase_rms_best});

    switch (end_of_phase_iteration(search.phase_rms_best, phase_rms_initial, s.target_rms, frame.iteration,
                                   s.update_weights)) {
      case PhaseIterationEnd::Converged: {
        static const Layout kConverged("(/,' ','Solution converged - Outputing results to file')");
        say(Dest::ConsoleThenLog, kConverged);
        return;
      }
      case PhaseIterationEnd::Diverged: {
        static const Layout kDiverged(
            "(' ',TR4,'Soloution diverged - restoring previous ','iteration',/,' ',TR4,'Exiting')");
        say(Dest::LogThenConsole, kDiverged);
        m.m_phase = m.m_prev;
        apply_phase_model(run);
        say_not_converged(frame.iteration);
        return;
      }
      case PhaseIterationEnd::IterationLimit:
        say_not_converged(frame.iteration);
        return;
      case PhaseIterationEnd::UpdateWeights: {
        const std::size_t nm = static_cast<std::size_t>(r.num_meas);
        std::copy_n(r.wgt_phase.begin(), nm, frame.wgt_new.begin());
        update_phase_weights(frame.phase_obs.data(), frame.phase_calc.data(), frame.wgt_new.data(),
                             frame.ignore.data(), r.num_meas);
        if (!(phase_misfit(run, frame, frame.wgt_new.data()) > s.target_rms)) {
          static const Layout kOvershoot(
              "(' ',TR4,'Attempted to update data weights but ','caused overshoot',/,' ',TR4,"
              "'treating as converged')");
          say(Dest::LogThenConsole, kOvershoot);
          return;
        }
        std::copy_n(frame.wgt_new.begin(), nm, r.wgt_phase.begin());
        static const Layout kUpdated("(' ',TR4,'Updated data weights')");
        say(Dest::LogThenConsole, kUpdated);
        break;
      }
      case PhaseIterationEnd::NextIteration:
        break;
    }
    m.m_prev = m.m_phase;
  }
}

}  // namespace vorn
