// Electrode files: the positions of the electrode nodes as a plain table
// ("electrodes.dat") and as VTK poly data ("electrodes.vtk"), both in the
// current folder and in electrode order.
#pragma once

#include "common/types.hpp"

namespace vorn {

// Writes both files and closes them. Every elec_node must be a node of the
// mesh (the electrode reader checks this). With no electrodes the table
// receives no record, so an existing "electrodes.dat" keeps its old lines.
void write_electrode_files(const Mesh& mesh, const Electrodes& electrodes);

}  // namespace vorn
