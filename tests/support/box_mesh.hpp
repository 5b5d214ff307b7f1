// Structured box meshes for tests and benchmarks: a grid of hexahedral cells
// split into tetrahedra (6 per cell) or triangular prisms (2 per cell), with
// positive element orientation, fixed-potential nodes on the four sides and
// the bottom, and the top face at the largest z.
#pragma once

#include <string>
#include <vector>

#include "common/types.hpp"

namespace vorn::testing {

struct BoxMeshSpec {
  // Grid-line co-ordinates along each axis, ascending (z: bottom to top).
  std::vector<double> xs, ys, zs;
  bool prisms = false;        // triangular prisms instead of tetrahedra
  bool advanced = false;      // fill node_links (and elem_links) for the advanced format
  bool with_params = true;    // elem_param = element number, elem_zone = 1
  bool fix_boundary = true;   // node_bc = 1 on the sides and the bottom
  bool shuffle_nodes = false; // number the nodes in a pseudo-random order
  unsigned seed = 1;
};

// Evenly spaced grid lines: n cells of width h starting at x0.
std::vector<double> even_lines(int n, double x0, double h);
// Grid lines refined towards `centre` (spacing h near it, growing by `ratio`
// per cell away from it) over [lo, hi].
std::vector<double> graded_lines(double lo, double hi, double centre, double h, double ratio);

// Grid lines with cells of width h over [lo, hi], then cells growing by
// `ratio` outwards until at least `pad` beyond each end. With pad <= 0 only
// the part over [lo, hi] is made.
std::vector<double> survey_lines(double lo, double hi, double h, double pad, double ratio);

// Builds the mesh in memory (counts, co-ordinates, elements, parameters,
// zones, fixed nodes, and the link lists when `advanced`). z_ref is the top
// grid line. Every tetrahedron also has a positive reference-conductivity
// weight (x-y area of nodes 1-3 times z_4 - z_1). Link lists when `advanced`:
// node_links holds every neighbour of a node (lower and higher), ascending,
// zeros after; elem_links the face neighbours, ascending, zeros after.
// elem_active and node_active are all 1.
Mesh make_box_mesh(const BoxMeshSpec& spec);

// Writes "mesh3d.dat" text for the mesh: header, element lines (with
// parameter, zone and face neighbours when `inverse`), node lines (with 60
// connected nodes when mesh.advanced_mesh), fixed-node lines, and zone lines
// when mesh.num_zones >= 2 and `inverse`. Co-ordinates are written as the
// shortest text that reads back as the same double; lines end with LF.
// Throws std::runtime_error when the file cannot be written.
void write_mesh_file(const Mesh& mesh, const std::string& path, bool inverse);

// Node number (1-based) of the grid point (xs[i], ys[j], zs[k]).
int grid_node(const BoxMeshSpec& spec, const Mesh& mesh, int i, int j, int k);

}  // namespace vorn::testing
