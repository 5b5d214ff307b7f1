// Readers of the command file "Vorn.in": title and job line, inverse
// settings, electrode count and electrode lines. The start-model group and
// the output-region group have readers of their own.
#pragma once

#include <cstdint>

#include "common/free_format.hpp"
#include "common/types.hpp"

namespace vorn {

// Title record and job line; echoes the title, writes the job banner, and
// stops the run on a bad job type or Singular_type.
void read_command_header(FreeFormatReader& command_file, Settings& settings);

// The three inverse-setting lines with their report; sets the fixed
// inversion values; stops the run right after a line whose real setting is
// not a number (an infinity is refused too, but for rho_min and rho_max),
// or, for alpha_aniso, negative; after the report when rho_min is not below
// rho_max.
void read_inverse_settings(FreeFormatReader& command_file, Settings& settings);

// The electrode count.
std::int32_t read_electrode_count(FreeFormatReader& command_file);

// Bytes of the electrode arrays and of the pole potentials (a complex value
// per node and electrode) that `num_electrodes` electrodes size.
std::uint64_t electrode_array_bytes(std::int32_t num_nodes, std::int32_t num_electrodes);

// Called with the electrode count before the arrays are sized from it: ends
// the run with error 24 when the rest of the command file cannot hold that
// many electrode lines, and with error 41 when the arrays exceed the
// machine's memory and swap.
void check_electrode_count(const FreeFormatReader& command_file, const Mesh& mesh,
                           std::int32_t num_electrodes);

// The electrode lines (electrodes.num_electrodes of them, arrays sized by
// the caller); an electrode node outside the mesh stops the run.
void read_electrodes(FreeFormatReader& command_file, const Mesh& mesh, Electrodes& electrodes);

}  // namespace vorn
