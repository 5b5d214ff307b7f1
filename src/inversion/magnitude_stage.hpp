// The magnitude stage of a frame: a regularised Gauss-Newton inversion of
// the complex log-ratio of computed to observed transfer impedances, with
// the magnitude weights.
//
// Each iteration: residuals and the rule that leaves out readings whose
// phases disagree by more than pi/2; the Jacobian; the misfit at its start;
// a ladder of up to ten regularisation weights, a third of a decade apart,
// each trial with one model-update solve and one forward solution, until
// the search mode's test stops it; then the step length (the whole update,
// or halved until the misfit falls), refined onto the target once the
// misfit is below it; then the tests that end the frame, lower the data
// weights, or start the next iteration. Only the first iteration follows a
// forward solution of its own (the frame head's): every later one starts
// from the computed data and pole potentials of the model its predecessor
// took.
#pragma once

#include "inversion/frame.hpp"
#include "inversion/run.hpp"

namespace vorn {

// Runs the magnitude stage of a frame whose first forward solution has
// succeeded. Returns Converged when the misfit fell below the target (or a
// data-weight update would have brought it there), with the model taken in
// run.model; otherwise the frame has ended at one of its exits, with its
// files written (or, when the first misfit is already below the target,
// left empty) and closed.
StageEnd magnitude_stage(Run& run, Frame& frame);

}  // namespace vorn
