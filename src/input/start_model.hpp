// Start model: the complex conductivity of every element at the start of a
// job, read from the start-model group of the command file (one homogeneous
// resistivity, or a per-element resistivity model file), and the start value
// of every inversion parameter gathered from it.
#pragma once

#include <vector>

#include "common/free_format.hpp"
#include "common/types.hpp"

namespace vorn {

// Reads the start-model flag and then either the homogeneous magnitude and
// phase (ohm.m, mrad) or the 20-character name of a model file with one
// record (x, y, z, magnitude, phase) per element, and fills log_sigma
// (mesh.num_elements entries) with -ln of the complex resistivity.
// Stops the run ("FATAL error") when the model file is missing or a
// magnitude is not a positive number, and ("FATAL ERROR") when the model file
// cannot be read to its num_elements-th record (a file that starts with a
// UTF-8 byte-order mark is then said to). Unreadable command-file
// values propagate as IoFailure.
void read_start_model(FreeFormatReader& command_file, const Mesh& mesh, Settings& settings,
                      std::vector<cplx>& log_sigma);

// m_start (mesh.num_params entries) := log_sigma of the last element, in
// element order, that carries each parameter; a parameter carried by no
// element starts at 0, and their number is reported in the log.
void build_start_params(const Mesh& mesh, const std::vector<cplx>& log_sigma,
                        std::vector<cplx>& m_start);

}  // namespace vorn
