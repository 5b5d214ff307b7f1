// The run driver: start-up, set-up, the forward or inverse job, and the end
// of the run. Owns every array of the run.
#pragma once

namespace vorn {

// Runs the program in the current folder. Returns after a normal end; fatal
// stops and input/output failures unwind as FatalStop or IoFailure.
void main_program();

}  // namespace vorn
