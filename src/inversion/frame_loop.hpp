// The frame loop of an inverse job: every block of readings of
// "protocol.dat" is inverted in turn, each from the start model and
// independently of the frames before it, until the end of the data.
//
// A frame: its head resets the model to the start model, reads the block,
// announces the frame with its file stem, opens its model, model VTK and
// error files and runs a first forward solution; the magnitude stage
// follows and, once it has converged, the phase-improvement stage and the
// frame results. Every end of a frame, failures included, closes the
// frame's files and goes on with the next frame; nothing in a frame stops
// the run.
#pragma once

#include "inversion/frame.hpp"
#include "inversion/run.hpp"

namespace vorn {

// Runs the frames from the next count line of "protocol.dat" to the end of
// the data, then writes the end-of-data records and the timing report.
// Input that cannot be read and failed allocations or writes unwind as
// IoFailure, as everywhere in the run.
void frame_loop(Run& run);

// The two halves of a frame, as the loop runs them.
// start_frame: the head up to the opened files (model reset to the start
// model, count line, the block's readings and arrays, the frame
// announcement); false at the end of the data, before any record of it.
bool start_frame(Run& run, Frame& frame);
// invert_frame: the first forward solution, the magnitude stage and, when
// it converges, the phase-improvement stage and the frame results; every
// way through ends with the frame's files closed.
void invert_frame(Run& run, Frame& frame);

// The normal end of a frame after the phase-improvement stage: model, error
// and sensitivity files.
void frame_results(Run& run, Frame& frame);

}  // namespace vorn
