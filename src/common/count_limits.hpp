// Checks on counts read from an input file that size arrays before the
// records they count are read (mesh header, electrode count, count line of a
// block of readings). A count that the rest of its file cannot hold ends the
// run with error 24 before anything is allocated, as its reads would end
// later; a count whose arrays the machine cannot back ends the run with
// error 41 before the arrays are touched. Without them a file of a few bytes
// could make the run fill the machine's memory until the system kills it.
//
// Both checks throw IoFailure, with one message that names the file, the
// count and what it declares, for main() to write to standard error.
#pragma once

#include <cstdint>
#include <string>

#include "common/free_format.hpp"

namespace vorn {

// Fewest bytes in which `records` reads can stand: each read starts on a new
// line and takes at least one character (a slash ends it at once), and every
// read but the last needs a line end behind it: 2 * (records - 1) + 1. A
// repeat (100*0) fills the items of one read only, never a second read.
// 0 for no record (a count of 0 or below).
std::uint64_t fewest_bytes_for(std::int64_t records);

// Ends the run with error 24 when fewer bytes are left in `file` after its
// last read (FreeFormatReader::bytes_left) than `records` reads need; never
// refuses a file whose reads would go through. `declaration` names the
// count and what it declares, for example
//   the header declares 100000000 nodes
// giving the message
//   error 24 reading "mesh3d.dat": the header declares 100000000 nodes, more
//   than the 190432 bytes left in the file can hold
void require_records_fit(const FreeFormatReader& file, std::int64_t records,
                         const std::string& declaration);

// a * b, or the largest value when the product does not fit (array sizes
// from two counts, such as nodes by electrodes).
std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b);

// Physical memory plus swap of this machine, in bytes.
std::uint64_t machine_memory_bytes();

// Ends the run with error 41 when `bytes`, the size of the arrays that a
// count of the file `file_name` sizes, exceed the machine's physical memory
// plus swap. The message, for example
//   error 41: insufficient memory for the arrays of "Vorn.in": the electrode
//   count declares 60000 electrodes, whose arrays need 57.60 GB, more than
//   the 25.27 GB of memory and swap of this machine
// (GB = 1e9 bytes).
void require_memory_for(const std::string& file_name, std::uint64_t bytes,
                        const std::string& declaration);

// The same test against a given amount of memory instead of the machine's.
void require_memory_for(const std::string& file_name, std::uint64_t bytes,
                        const std::string& declaration, std::uint64_t available);

}  // namespace vorn
