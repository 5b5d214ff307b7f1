/*
 * Carries values between the model, the forward solution and the result files on behalf of the
 * inversion stages. A trial step sets the parameters, spreads them to the elements and is followed
 * by a forward solution, from which a misfit or a Jacobian is formed. All of this works in place
 * on the shared Run and Frame, so a misfit or Jacobian describes whichever solution ran last.
 */
#include "inversion/frame.hpp"

#include <filesystem>
#include <system_error>

#include "forward/forward_solution.hpp"
#include "forward/jacobian.hpp"
#include "input/stopwatch.hpp"
#include "inversion/inversion_rules.hpp"
#include "inversion/misfit.hpp"
#include "inversion/model_update.hpp"
#include "output/error_file.hpp"
#include "output/model_files.hpp"

namespace vorn {

void apply_parameters(Run& run) {
  const Mesh& mesh = run.mesh;
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    const std::int32_t p = mesh.elem_param[static_cast<std::size_t>(e)];
    // Parameters are numbered from 1, so parameter 3 reads m_par[2]. The index is not checked
    // here; build_start_params() stops the run on one outside 0 to num_params.
    if (p != 0) run.model.log_sigma[static_cast<std::size_t>(e)] = run.model.m_par[static_cast<std::size_t>(p - 1)];
  }
}

void apply_step(Run& run, double s) {
  Model& m = run.model;
  // Each trial starts from m_prev, not from the last m_par, so trials do not add up: with m_prev 2
  // and dm 0.5, s = 1 gives 2.5 and a following s = 0.5 gives 2.25.
  for (std::size_t p = 0; p < m.m_par.size(); ++p) m.m_par[p] = m.m_prev[p] + s * m.dm[p];
  apply_parameters(run);
}

bool solve_forward(Run& run) {
  return forward_solution(run.mesh, run.electrodes, run.matrix, run.model.log_sigma, run.readings,
                          run.settings.remove_singularity, run.timing, run.forward) == 0;
}

void form_frame_jacobian(Run& run, Frame& frame) {
  timer(run.timing, "jac0");
  form_jacobian(frame.jac, run.mesh, run.forward.pole_potential,
                run.forward.potential_side(run.settings.remove_singularity), run.electrodes,
                run.readings, run.model.m_par, run.param_elements, run.jac_work, frame.ignore.data());
  timer(run.timing, "jac1");
}

double magnitude_misfit(const Run& run, const Frame& frame, const double* w) {
  return rms_misfit(run.readings.z_calc.data(), run.readings.z_obs.data(), w, frame.ignore.data(),
                    run.readings.num_meas, frame.num_ignored);
}

double ladder_start(const Run& run, Frame& frame, const double* w, double rms_initial) {
  // Needs frame.jac already formed for this iteration. The exponent set here is reused by later
  // iterations, which also expect frame.alpha to hold the accepted weight.
  if (frame.iteration == 1) {
    frame.alpha_exponent = alpha_exponent_of(rms_initial);
    return first_alpha_start(max_column_norm(frame.jac, w, run.readings.num_meas, run.mesh.num_params),
                             run.settings.alpha_max);
  }
  return later_alpha_start(frame.alpha, rms_initial, frame.alpha_exponent);
}

void start_frame_files(std::initializer_list<OutputFile*> files) {
  for (OutputFile* file : files) file->start_contents();
}

std::string sensitivity_file_name(const Frame& frame) { return frame.file_stem + "_sen.dat"; }

void write_frame_files(Run& run, Frame& frame) {
  start_frame_files({&frame.model_file, &frame.vtk_file, &frame.err_file});
  write_model(run.mesh, run.model.log_sigma, frame.model_file, frame.vtk_file);
  frame.model_file.close();
  frame.vtk_file.close();
  // The error file gets the weights as read, which the frame keeps apart from the readings'
  // working weights.
  write_errors(run.mesh, run.electrodes, run.readings, frame.wgt_orig, frame.ignore.data(), frame.err_file);
  frame.err_file.close();
  // This exit has no sensitivities: an earlier run's sensitivity file would
  // stand beside the new model as if it were its own, so it is emptied (none
  // is created).
  const std::string sen_name = sensitivity_file_name(frame);
  std::error_code ec;
  // A query that fails counts as no file and does not throw.
  if (std::filesystem::exists(sen_name, ec)) {
    OutputFile sen_file(sen_name);
    sen_file.start_contents();
    sen_file.close();
  }
}

void close_frame_files(Frame& frame) {
  frame.model_file.close();
  frame.vtk_file.close();
  frame.err_file.close();
}

}  // namespace vorn
