// Start-up checks, banner and date.
#pragma once

#include <string_view>

namespace vorn {

// Writes "** FATAL: input file missing from folder: " and the file's name in
// double quotes (in printable ASCII, as a name read from the command file
// may hold any byte) to the console, then the log, and stops the run
// ("FATAL error", exit status 1). Never returns.
[[noreturn]] void missing_input(std::string_view name);

// Tests that "Vorn.in", "protocol.dat" and "mesh3d.dat" exist, in that order;
// the first missing one stops the run through missing_input(), naming it.
void check_input_files();

// Writes the banner and the date line to the console, then the log.
void write_banner();

}  // namespace vorn
