// The run driver: start-up, set-up, the forward or inverse job, and the end
// of the run. Owns every array of the run.
#pragma once

namespace vorn {

struct Run;

// Runs the program in the current folder. Returns after a normal end; fatal
// stops and input/output failures unwind as FatalStop or IoFailure.
void main_program();

// The steps of main_program before the job, for callers that run a job's
// parts themselves (benchmarks):
// start_up: the stopwatch, the log, the three input files tested and
// opened, the banner and the date;
// set_up: command file, mesh, matrix pattern, start model, inverse
// settings and output region, electrodes and their files;
// inverse_set_up: the roughness matrix and what every frame of an inverse
// job shares.
void start_up(Run& run);
void set_up(Run& run);
void inverse_set_up(Run& run);

}  // namespace vorn
