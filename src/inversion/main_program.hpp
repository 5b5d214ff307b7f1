// The run driver: start-up, set-up, the forward or inverse job, and the end
// of the run. Owns every array of the run.
#pragma once

#include <string>

namespace vorn {

struct Run;

// How a run treats cancel requests (SIGTERM, SIGINT): the program itself
// watches for them (watch_termination_requests, right after the log is
// opened); runs inside a test process leave the process's signals alone.
enum class Cancels { Untouched, Watched };

// Runs the program in the current folder. Returns after a normal end; fatal
// stops and input/output failures unwind as FatalStop or IoFailure.
void main_program(Cancels cancels = Cancels::Untouched);

// Runs main_program and turns every kind of end into the process's exit
// status: 0 after a normal end, kFatalStopStatus after a fatal stop, the
// error's number after input that cannot be read or an open, write or
// allocation failure. Every file still open is closed after its last
// complete record. The text for standard error (the stop text or the error
// message, with its line end; empty after a normal end) goes to `err`.
int run_program(std::string& err, Cancels cancels = Cancels::Untouched);

// The steps of main_program before the job, for callers that run a job's
// parts themselves (benchmarks):
// start_up: the stopwatch, the log, the watcher of cancel requests (when
// asked for: a fatal stop when it cannot be started), the three input files
// tested and opened, the banner and the date;
// set_up: command file, mesh, matrix pattern, start model, inverse
// settings and output region, electrodes and their files;
// inverse_set_up: the roughness matrix and what every frame of an inverse
// job shares.
void start_up(Run& run, Cancels cancels = Cancels::Untouched);
void set_up(Run& run);
void inverse_set_up(Run& run);

}  // namespace vorn
