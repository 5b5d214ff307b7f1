// Storage pattern of the finite-element conductance matrix.
//
// The matrix is complex symmetric; its upper triangle is stored by rows
// (SparseMatrix, 1-based numbers): row n starts with its diagonal (n, n),
// every node has one even when it belongs to no element, followed by the
// higher neighbours m > n of n:
//   - plain mesh format: every node m > n that shares an element with n,
//     once each, ascending;
//   - advanced mesh format: the entries of n's connected-node list
//     (mesh.node_links) greater than n, in list order, taken unchanged, so
//     a repeated entry gives two entries with the same column and the row
//     need not be ascending. A solver that needs sorted rows without
//     repeats builds its own copy; assembly adds into the first entry of a
//     row that matches a column.
//
// Neighbours are found through a node-to-element index built once per call
// (linear in the mesh size), never by scanning every element for every node.
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace vorn {

// Counts the stored entries (nnz) of the pattern. Writes the progress
// message to the console. Stops the run (FatalStop "FATAL error") when a node
// has more than kMaxLinks distinct higher neighbours in the plain format
// (message to the log only), and when a node number is out of range or nnz
// would not fit in 32 bits (message to the console, then the log).
std::int32_t count_storage(const Mesh& mesh);

// Fills the pattern. The caller sets a.nnz to the value count_storage
// returned for this mesh and allocates a.row_start (num_nodes + 1 entries),
// a.col_index (nnz entries) and a.kmat (nnz entries, left untouched here);
// sizes that do not match throw std::invalid_argument. Writes the progress
// message to the console; stops the run as count_storage does.
void build_index(const Mesh& mesh, SparseMatrix& a);

// The whole pattern in its order: nnz counted, row_start, col_index and
// kmat allocated at their exact sizes (kmat cleared), the indices filled.
void build_pattern(const Mesh& mesh, SparseMatrix& a);

// Sorts list[0..n) ascending in place with a plain exchange sort (n - 1
// passes over the adjacent pairs, no early exit).
void sort_ints(std::int32_t* list, int n);

}  // namespace vorn
