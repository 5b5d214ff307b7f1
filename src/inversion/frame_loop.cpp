#include "inversion/frame_loop.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "common/count_limits.hpp"
#include "common/record_writer.hpp"
#include "input/measurements.hpp"
#include "input/memory_estimates.hpp"
#include "inversion/frame.hpp"
#include "inversion/magnitude_stage.hpp"
#include "inversion/misfit.hpp"
#include "inversion/phase_stage.hpp"
#include "output/error_file.hpp"
#include "output/model_files.hpp"
#include "output/sensitivity_file.hpp"

namespace vorn {

namespace {

// Bytes of the arrays a frame of `count` readings allocates, beyond those of
// the readings themselves: the Jacobian and the per-reading work arrays.
std::uint64_t frame_array_bytes(std::int32_t count, std::int32_t num_params) {
  const std::uint64_t n = static_cast<std::uint64_t>(std::max(count, 0));
  const std::uint64_t per_reading = 5 * sizeof(cplx) + 2 * sizeof(double) + 1;
  const std::uint64_t jac = saturated_product(saturated_product(n, static_cast<std::uint64_t>(std::max(num_params, 0))),
                                              sizeof(cplx));
  return jac + n * per_reading;
}

// Head of a frame, steps after the count line: the block's arrays, its
// readings, the memory line and the arrays sized by the readings kept.
void read_frame_block(Run& run, Frame& frame, std::int32_t count) {
  Readings& r = run.readings;
  // The Jacobian and the work arrays of the frame come on top of the
  // readings' own arrays.
  require_memory_for(run.protocol_file.path(),
                     reading_array_bytes(count, true) + frame_array_bytes(count, run.mesh.num_params),
                     "the count line declares " + std::to_string(count) + " readings");
  allocate_readings(r, count, true, run.protocol_file.path());
  read_protocol(run.protocol_file, run.mesh, run.electrodes, run.settings, r);
  memory_estimate(run.mesh, run.matrix.nnz, run.electrodes.num_electrodes, true, r.num_meas);

  const std::size_t nm = static_cast<std::size_t>(std::max(r.num_meas, 0));
  const std::size_t np = static_cast<std::size_t>(std::max(run.mesh.num_params, 0));
  r.z_calc.assign(nm, cplx(0.0, 0.0));
  frame.phase_calc.assign(nm, cplx(0.0, 0.0));
  frame.phase_obs.assign(nm, cplx(0.0, 0.0));
  frame.jac.assign(nm * np, cplx(0.0, 0.0));
  frame.wgt_new.assign(nm, 0.0);
  frame.d_resid.assign(nm, cplx(0.0, 0.0));
  frame.z_calc_best.assign(nm, cplx(0.0, 0.0));
  frame.wgt_orig.assign(r.wgt_mag.begin(), r.wgt_mag.begin() + static_cast<std::ptrdiff_t>(nm));
  run.cg.jp.assign(nm, cplx(0.0, 0.0));
  // No iteration has classified the readings yet: an exit before the first
  // one lists every reading in the error file.
  frame.ignore.assign(nm, 0);
  frame.num_ignored = 0;
}

}  // namespace

// The normal end of a frame, after the phase-improvement stage: the model
// and error files, then the sensitivity of the model to the readings (the
// sensitivity file, and two cell scalars appended to the model VTK file,
// which stays open for them). The parameter sensitivities are kept in m_par,
// which the next frame's head sets from the start model again.
void frame_results(Run& run, Frame& frame) {
  start_frame_files({&frame.model_file, &frame.vtk_file, &frame.err_file});
  write_model(run.mesh, run.model.log_sigma, frame.model_file, frame.vtk_file);
  frame.model_file.close();
  write_errors(run.mesh, run.electrodes, run.readings, frame.wgt_orig, frame.ignore.data(), frame.err_file);
  frame.err_file.close();
  OutputFile sen_file(sensitivity_file_name(frame));
  sen_file.start_contents();
  param_sensitivity(frame.jac, run.readings.wgt_mag, run.readings.num_meas, run.mesh.num_params, run.model.m_par);
  element_sensitivity(run.mesh, run.model.m_par, run.model.sens_elem);
  write_sensitivity(run.mesh, run.model.sens_elem, sen_file, frame.vtk_file);
  sen_file.close();
  frame.vtk_file.close();
}

void invert_frame(Run& run, Frame& frame) {
  if (run.readings.num_meas < 1) {
    // Every line of the block was rejected, or the count was negative:
    // there is nothing to invert, and no misfit to measure.
    static const Layout kNoReadings("(/,' ','No readings to invert - writing the start model to file')");
    say(Dest::ConsoleThenLog, kNoReadings);
    write_frame_files(run, frame);
    return;
  }
  if (!solve_forward(run)) {
    static const Layout kFailure("(/,' ','Forward model failure - Outputing results to file')");
    say(Dest::ConsoleThenLog, kFailure);
    write_frame_files(run, frame);
    return;
  }
  if (magnitude_stage(run, frame) == StageEnd::Converged) {
    phase_stage(run, frame);
    frame_results(run, frame);
  }
}

bool start_frame(Run& run, Frame& frame) {
  // Every frame starts from the start model; elements of fixed resistivity
  // keep the value they have.
  Model& m = run.model;
  m.m_prev = m.m_start;
  m.m_par = m.m_start;
  apply_parameters(run);
  ++run.frame_num;

  std::int32_t count = 0;
  if (!read_count_line(run.protocol_file, count)) return false;
  read_frame_block(run, frame, count);

  const std::string digits = frame_text(run.frame_num);
  frame.file_stem.assign(1, 'f');
  frame.file_stem.append(digits);
  static const Layout kProcessing("(/,/,' ','Processing frame ',I3,' - output to file ',A,'.dat')");
  say(Dest::LogThenConsole, kProcessing, {run.frame_num, frame.file_stem});
  frame.model_file.open(frame.file_stem + "_res.dat");
  frame.vtk_file.open(frame.file_stem + "_res.vtk");
  frame.err_file.open(frame.file_stem + "_err.dat");
  return true;
}

void frame_loop(Run& run) {
  auto frame = std::make_unique<Frame>();
  while (start_frame(run, *frame)) invert_frame(run, *frame);
  end_of_data(run);
}

}  // namespace vorn
