// Everything the main program owns during a run, passed by reference to the
// jobs.
#pragma once

#include "common/free_format.hpp"
#include "common/types.hpp"
#include "forward/forward_solution.hpp"
#include "forward/jacobian.hpp"
#include "inversion/model_update.hpp"
#include "inversion/roughness.hpp"

namespace vorn {

struct Run {
  Settings settings;
  Mesh mesh;
  SparseMatrix matrix;
  Model model;
  Electrodes electrodes;
  Readings readings;
  Stopwatch timing;
  ForwardState forward;
  Roughness roughness;
  CgWork cg;
  ParamElements param_elements;  // elements of each parameter (inverse job)
  JacobianWork jac_work;
  FreeFormatReader command_file, mesh_file, protocol_file;
  std::int32_t frame_num = 0;
};

// Reads the count line of the next block of "protocol.dat". Returns false at
// the end of the data: the file ends where the count line is due, or the
// count is 0. An unreadable count line, and a count of more reading lines
// than the rest of the file can hold (error 24), end the run (IoFailure).
bool read_count_line(FreeFormatReader& protocol_file, std::int32_t& count);

// End of the data: "End of data:  Terminating", the timing report and
// ">> Program ended normally".
void end_of_data(Run& run);

// Stops the stopwatch, writes the timing report and ">> Program ended normally".
void normal_end(Run& run);

// The forward job: model files, first block, forward solution and
// "Vorn_forward.dat"; ends the run itself.
void forward_job(Run& run);

}  // namespace vorn
