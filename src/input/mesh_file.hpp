// Reader of the mesh file "mesh3d.dat": header, element lines, node lines,
// fixed-node lines and, in an inverse job, zone lines.
#pragma once

#include <cstdint>

#include "common/free_format.hpp"
#include "common/types.hpp"

namespace vorn {

// Header record and the mesh banners; sets the counts, z_ref, the element
// kind, the format flag and rough_width. Stops the run on negative counts,
// an element kind other than tetrahedra (4) or triangular prisms (6), or a
// reference level z_ref that is not a finite number. Ends the run with
// error 24 when the rest of the file cannot hold the element, node and
// fixed-node lines that the header declares.
void read_mesh_header(FreeFormatReader& mesh_file, Mesh& mesh);

// Bytes of the arrays that allocate_mesh_arrays sizes from the header counts.
std::uint64_t mesh_array_bytes(const Mesh& mesh, bool is_inverse);

// Sizes the mesh arrays from the header counts (the link lists only where
// the mesh format and the job use them). Ends the run with error 41, before
// allocating, when they exceed the machine's memory and swap.
void allocate_mesh_arrays(Mesh& mesh, bool is_inverse);

// Element, node and fixed-node lines; in an inverse job also the
// parameterisation (num_params, num_zones, num_fixed), its report and the
// zone alpha table. Numbers outside the mesh (a parameter number above the
// element count among them) and a zone alpha scalar that is negative or not
// finite stop the run right after their line, with a message naming the
// line and the value.
void read_mesh(FreeFormatReader& mesh_file, Mesh& mesh, bool is_inverse);

}  // namespace vorn
