// Memory estimates: the memory a job of this mesh needs, from a closed
// formula over the problem sizes (nothing is measured), reported on the
// console and in the log.
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace vorn {

// Estimated bytes for m readings. mesh.num_params counts only in an inverse job.
std::int64_t memory_bytes(const Mesh& mesh, std::int32_t nnz, std::int32_t num_electrodes,
                          bool is_inverse, std::int32_t m);

// The figure shown, in Gb: the byte count in single precision divided by 1.0e9.
float memory_gigabytes(std::int64_t bytes);

// Writes the heading and one line for each of 1000, 2000, 5000 and 10000
// readings, each to the console, then the log.
void memory_table(const Mesh& mesh, std::int32_t nnz, std::int32_t num_electrodes, bool is_inverse);

// Writes the total for the m readings of a block to the console, then the log.
void memory_estimate(const Mesh& mesh, std::int32_t nnz, std::int32_t num_electrodes,
                     bool is_inverse, std::int32_t m);

}  // namespace vorn
