// The phase-improvement stage of a frame, after the magnitude stage has
// converged: the magnitude part of the model stays as that stage left it,
// and the phase part (the imaginary part of the log-conductivity, the
// phase angle of the conductivity in radians) is inverted anew from zero,
// from the phase angles of the readings alone, with the phase weights.
//
// At most five iterations, each with its own forward solution at its head,
// a real Jacobian, the ignore rule on the phase differences, and the same
// ladder of regularisation weights as the magnitude stage; the best trial
// is applied in full (no step-length control). Every end of the stage leads
// to the frame results.
#pragma once

#include "inversion/frame.hpp"
#include "inversion/run.hpp"

namespace vorn {

// Runs the stage on the frame's arrays in place. On return run.model.log_sigma
// holds the frame's final model, frame.jac the Jacobian of the last phase
// iteration (real), readings.z_calc the last forward solution and
// frame.ignore its flags, for the frame results.
void phase_stage(Run& run, Frame& frame);

}  // namespace vorn
