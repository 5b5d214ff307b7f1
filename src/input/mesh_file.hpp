// Reader of the mesh file "mesh3d.dat": header, element lines, node lines,
// fixed-node lines and, in an inverse job, zone lines.
#pragma once

#include "common/free_format.hpp"
#include "common/types.hpp"

namespace vorn {

// Header record and the mesh banners; sets the counts, z_ref, the element
// kind, the format flag and rough_width. Stops the run on negative counts or
// an element kind other than tetrahedra (4) or triangular prisms (6).
void read_mesh_header(FreeFormatReader& mesh_file, Mesh& mesh);

// Sizes the mesh arrays from the header counts (the link lists only where
// the mesh format and the job use them).
void allocate_mesh_arrays(Mesh& mesh, bool is_inverse);

// Element, node and fixed-node lines; in an inverse job also the
// parameterisation (num_params, num_zones, num_fixed), its report and the
// zone alpha table. Numbers outside the mesh stop the run with a message
// naming the line and the value.
void read_mesh(FreeFormatReader& mesh_file, Mesh& mesh, bool is_inverse);

}  // namespace vorn
