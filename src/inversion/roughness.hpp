// Roughness matrix of the inversion: the regularisation operator that couples
// each parameter with the parameters of its elements' face neighbours,
// weighted by the zone alpha scalars and, optionally, by an anisotropy
// factor from the element centroids. Also a small real conjugate-gradient
// solver over the same fixed-width row storage.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace vorn {

// Fixed-width rows, one per parameter. Row p (0-based), column c (0-based)
// is at [p * width + c]. Column 0 is the diagonal and rough_index holds p + 1
// there; columns 1..width-1 hold off-diagonal coefficients and the 1-based
// parameter number of each, 0 marking an empty slot (whose coefficient takes
// part in no product). Filled slots come first.
struct Roughness {
  std::int32_t num_params = 0;
  std::int32_t width = 0;
  std::vector<float> rough_coef;
  std::vector<std::int32_t> rough_index;
};

// Face neighbours found by searching the mesh (used when the mesh carries no
// link lists). For every element e with a parameter, up to rough_width - 1
// elements j (1-based numbers, ascending) with a parameter, in e's zone,
// j != e, whose node lists share at least three pairs of equal node numbers;
// the first rough_width - 1 such elements in element order are kept.
// links[e * (rough_width - 1) + c], 0 for none; elements without a parameter
// get an empty row. Linear in the mesh size (node-to-element adjacency).
void find_face_neighbours(const Mesh& mesh, std::vector<std::int32_t>& links);

// Builds the roughness matrix from the mesh's parameters, zones and zone
// alpha scalars (mesh.alpha_zone), either from the face-neighbour link lists
// (mesh.advanced_mesh) or by searching the mesh. A parameter with more
// neighbouring parameters than its row holds stops the run with a message
// (FatalStop "Abandon"). Numbers out of range throw std::out_of_range.
void form_roughness(const Mesh& mesh, double alpha_aniso, Roughness& r);

// result = R v (num_params entries, the coefficients widened to double);
// returns the roughness value of v, the real part of the plain sum of
// result(k) * v(k): a'Ra - b'Rb for v = a + ib, summed in row order. The
// rows of R v are formed in parallel on the program's threads; the result
// is the same bits for any number of threads.
double roughness_product(const Roughness& r, const cplx* v, cplx* result);

// out = R (D x): out(k) = sum over the nonempty slots of row k of
// rough_coef(k,c) * D(n) * x(n), n = rough_index(k,c), the coefficient
// widened to double; a null `scale` stands for D = 1.
void roughness_times(const Roughness& r, const double* scale, const cplx* x, cplx* out);

// ---------------------------------------------------------------------------
// Real symmetric systems in fixed-width row storage.
//
// coef: n rows by `width` columns, column-major with leading dimension ld:
// coef[c * ld + k]; column 0 is the diagonal. cols: n rows by width - 1
// columns, same leading dimension: cols[c * ld + k] is the 1-based column
// number of coefficient column c + 1, 0 for an empty slot.

// y = A x.
void ell_multiply(const double* coef, const std::int32_t* cols, std::int32_t ld,
                  std::int32_t n, std::int32_t width, const double* x, double* y);

// Euclidean norm of x (n entries).
double norm2(const double* x, std::int32_t n);

// Conjugate gradients on the symmetrically scaled system D^-1 A D^-1.
// Unless `already_scaled`, the matrix is scaled in place: scale[k] =
// sqrt(diagonal), diagonal := 1, off-diagonals divided by scale[k] *
// scale[col]; otherwise `scale` must hold the scale of the earlier call.
// b is overwritten (it serves as the residual). x holds the start vector on
// entry and the solution on return. work1 and work2 hold n values each.
// max_iterations: limit in, iterations done out. tolerance: relative
// tolerance in (bound = tolerance * |b| before scaling); out, the residual
// norm of the scaled system reached. not_converged: 0 when the residual norm
// reached the bound (<=), else the number of iterations done. A direction
// with p'Ap = 0 ends the iteration.
void cg_solve_ell(double* coef, double* b, double* x, double* work1, double* work2,
                  double* scale, const std::int32_t* cols, std::int32_t ld, std::int32_t n,
                  std::int32_t width, std::int32_t& max_iterations, double& tolerance,
                  bool already_scaled, std::int32_t& not_converged);

}  // namespace vorn
