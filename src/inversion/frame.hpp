// One frame of an inverse job: the inversion of one block of readings of
// "protocol.dat" from the start model, through the magnitude stage and, once
// that has converged, the phase-improvement stage.
//
// Frame holds what belongs to the frame alone: its result files, the arrays
// sized by its readings (the readings themselves, their weights and computed
// values stay in Run::readings), and the control values that one iteration
// hands to the next. The frame loop owns it and passes it by reference to
// the stages, which work on it and on the run's model in place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/record_writer.hpp"
#include "common/types.hpp"
#include "inversion/run.hpp"

namespace vorn {

struct Frame {
  std::string file_stem;  // "f" and the frame number in three digits
  OutputFile model_file, vtk_file, err_file;

  // Sized by the readings kept (num_meas).
  std::vector<cplx> phase_calc, phase_obs;  // phases in radians, as (phase, 0)
  std::vector<cplx> d_resid;                // data residual of the model update
  std::vector<cplx> z_calc_best;            // computed data of the accepted trial
  std::vector<cplx> jac;                    // num_meas x num_params, column by column
  std::vector<double> wgt_new;              // trial weights of a weight update
  std::vector<double> wgt_orig;             // magnitude weights as read
  std::vector<std::uint8_t> ignore;         // readings left out of the iteration
  std::int32_t num_ignored = 0;

  // Carried from one iteration of a stage to the next.
  std::int32_t iteration = 0;
  double alpha = 0.0;           // regularisation weight accepted last
  double alpha_exponent = 0.0;  // of the stage's first misfit

  // Pole potentials of the accepted alpha trial while later trials run
  // (best-alpha search): swapped with the forward state's, never copied.
  std::vector<cplx> pole_best, plain_best;
};

// How a stage ended.
enum class StageEnd {
  FrameEnded,  // an exit that wrote (or left empty) the frame's files
  Converged,   // the magnitude stage hands over to the phase-improvement stage
};

// log_sigma of every element with a parameter := its parameter's value in
// m_par; elements of fixed resistivity keep theirs.
void apply_parameters(Run& run);

// m_par := m_prev + s * dm, then log_sigma from it.
void apply_step(Run& run, double s);

// A forward solution of the current log_sigma into readings.z_calc and the
// pole potentials; true when it succeeded (a failure is already reported).
bool solve_forward(Run& run);

// The Jacobian of the last forward solution into frame.jac, the rows of
// the readings flagged in frame.ignore zero; timed as one call of the
// stopwatch's "jac" category.
void form_frame_jacobian(Run& run, Frame& frame);

// The magnitude misfit of readings.z_calc with the weights w and the
// frame's ignore flags.
double magnitude_misfit(const Run& run, const Frame& frame, const double* w);

// The first trial weight of an iteration's ladder, for the weights w of the
// stage: in the stage's first iteration the largest weighted squared column
// norm of the Jacobian, capped at alpha_max, and the stage's exponent is set
// from its first misfit; in later ones it follows from the weight accepted
// last and the iteration's first misfit.
double ladder_start(const Run& run, Frame& frame, const double* w, double rms_initial);

// Empties each file now: at an exit that writes a frame's files, each holds
// this run's records alone, and none when there are none (an output region
// without element writes no model or sensitivity record), whatever a file
// of that name held before.
void start_frame_files(std::initializer_list<OutputFile*> files);

// The name of the frame's sensitivity file: the stem and "_sen.dat".
std::string sensitivity_file_name(const Frame& frame);

// The end of a frame that writes results without the frame results proper:
// the model (model file and model VTK file, then closed) and the error
// file (then closed); a sensitivity file of the frame's name, left by an
// earlier run, is emptied.
void write_frame_files(Run& run, Frame& frame);

// Closes the frame's three files without writing to them.
void close_frame_files(Frame& frame);

}  // namespace vorn
