// Output region: the elements (and their nodes) that the result files show,
// cut to a depth range and to the inside of a closed polyline in plan view.
// It selects output only; every element still takes part in the solution.
#pragma once

#include "common/free_format.hpp"
#include "common/types.hpp"

namespace vorn {

// Reads the depth range (region_zmin, region_zmax), the polyline count and
// the polyline points from the command file and fills mesh.elem_active
// (num_elements) and mesh.node_active (num_nodes). An element is active when
// its centroid's z lies in the inclusive depth range and, when a polyline is
// given, its centroid lies inside it (odd count of crossings of a ray towards
// increasing x); a polyline of one point leaves no element active. A node is
// active when it belongs to at least one active element.
// Stops the run ("FATAL error") on a negative count, more than kMaxPoly
// points, or a polyline whose first and last points differ.
void select_region(FreeFormatReader& command_file, Mesh& mesh);

}  // namespace vorn
