// Element matrices of the finite-element conductance matrix.
//
// Entry (i, j) of an element matrix is the integral over the element of
// grad N_i . grad N_j, where N_i is the linear shape function of local node
// i: the element's share of the conductance matrix for unit conductivity.
// Entries have the unit of length. The matrix is written column by column
// with nodes_per_element as the leading dimension, both triangles filled.
//
// The formulas use signed quantities: a wrongly ordered element yields the
// negated matrix and a flat one divides by zero. check_elements() is run at
// set-up so that neither reaches a solve.
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace vorn {

// Linear tetrahedron e0 (0-based): ke is 4 x 4. With D the determinant of
// the matrix of rows (1, x_i, y_i, z_i) (six times the signed volume) and
// (b_i, c_i, d_i) the cofactors of the x, y, z columns in row i,
// ke(i, j) = (b_i b_j + c_i c_j + d_i d_j) / (6 D).
void tetra_matrix(double* ke, const Mesh& mesh, std::int32_t e0);

// Six-node triangular prism e0 with vertical edges: ke is 6 x 6. The prism
// is the triangle of local nodes 1-3 in the x-y plane extruded by
// h = z_4 - z_1; only x, y of nodes 1-3 and z of nodes 1 and 4 are read.
void prism_matrix(double* ke, const Mesh& mesh, std::int32_t e0);

// tetra_matrix when mesh.nodes_per_element is 4, prism_matrix otherwise.
void element_matrix(double* ke, const Mesh& mesh, std::int32_t e0);

// Six times the signed volume of tetrahedron e0 (D above) and the signed
// volume A h of prism e0; positive for a correctly ordered element.
double tetra_orientation(const Mesh& mesh, std::int32_t e0);
double prism_orientation(const Mesh& mesh, std::int32_t e0);

// Set-up check of every element before any solve: a node number outside
// 1..num_nodes, or a tetrahedron with D <= 0 or a prism with A h <= 0 (or a
// value that is not finite), writes a message naming the element to the
// console, then the log, and stops the run (FatalStop "FATAL error").
void check_elements(const Mesh& mesh);

}  // namespace vorn
