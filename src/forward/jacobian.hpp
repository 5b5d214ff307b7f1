// Jacobian of the log transfer impedances by the inversion parameters.
//
// Entry (i, p) is -d ln z_calc(i) / d m_par(p): the derivative of the log of
// reading i by the log resistivity of parameter p. It needs no solves: by
// reciprocity the derivative of z_calc(i) by the conductivity sigma_p shared
// by the elements of p is
//   -sum over those elements of phiC_i^T K_e phiP_i,
// with K_e the element matrix for unit conductivity, phiC_i the potential of
// every node for unit current in at C+ and out at C-, and phiP_i the same
// for P+ and P- taken as the current pair. phiC comes from the pole
// potentials that gave z_calc; phiP from the plain pole potentials of the
// same matrix (with singularity removal the pole potentials hold the
// analytic primary part, which is not K^-1 of a unit source; without it
// the two sets are one). Both belong to the latest forward solution.
// Multiplying by sigma_p = exp(m_par(p)) and dividing by z_calc(i) gives
// the entry.
//
// The element matrix is applied once per element to the potential side of
// every electrode, so that each reading costs one complex multiply-add per
// local node; columns are formed in parallel, several at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/types.hpp"

namespace vorn {

// Elements of each parameter, built once per run in linear time: the
// elements (0-based numbers, ascending) of parameter p, 1 <= p <= num_params,
// are elems[start[p - 1]] .. elems[start[p] - 1]. Elements whose parameter
// lies outside 1..num_params (fixed resistivity, or a number out of range)
// belong to no list.
struct ParamElements {
  std::int32_t num_params = 0;
  std::vector<std::int64_t> start;   // num_params + 1
  std::vector<std::int32_t> elems;
};

void build_param_elements(const Mesh& mesh, ParamElements& lists);

// Columns formed together, one in each lane of the vector registers.
inline constexpr int kJacobianLanes = 8;

// Scratch space of the Jacobian, reused from call to call so that forming
// the columns allocates nothing once the sizes are reached.
struct JacobianWork {
  // One set per thread.
  struct Lanes {
    std::vector<double> ke;      // element matrix
    // For the elements of one round, lane by lane: the potentials of
    // every local node for every electrode source, from the current side
    // (c_re, c_im) and with the element matrix applied to the potential
    // side (k_re, k_im): [(electrode * npe + local node) * lanes + lane].
    std::vector<double> c_re, c_im, k_re, k_im;
    std::vector<double> acc_re, acc_im;  // column sums, [reading * lanes + lane]
    std::vector<cplx> plain_rows;        // potential side of one element
    std::vector<double> kg_row;          // KG(j, every electrode), interleaved
  };
  std::vector<Lanes> threads;
  std::vector<std::int32_t> order;       // parameters by element count
  std::vector<std::int32_t> offsets;     // electrode rows of the readings, 4 per reading
  std::vector<cplx> inverse_z;           // 1 / z_calc(i), 0 for a zero reading
  // The potentials node by node: [node * num_electrodes + electrode]
  // (form_jacobian; the potential side only when it is a separate array).
  std::vector<cplx> pole_nodes, plain_nodes;
};

// Fills column[0 .. num_meas) with the Jacobian column of parameter p
// (1-based) from pole_potential (V, the current side), plain_potential (G,
// the potential side; both num_nodes x num_electrodes, column by column, and
// the same array when the forward solution has no singularity removal) and
// readings.z_calc of the latest forward solution. With a_j the node of local
// node j of an element and, for reading i,
//   phiC_i(j) = V(a_j, C+) - V(a_j, C-),
//   KG(j, b)  = sum over local nodes k, ascending, of ke(j, k) * G(a_k, b)
//               (the first product, then each further one added; real
//               times complex, real and imaginary parts apart),
//   psi_i(j)  = KG(j, P+) - KG(j, P-),
// the column is formed as
//   column := 0;
//   for each element of p, ascending; for each local node j, ascending;
//   for each reading i: column(i) += phiC_i(j) * psi_i(j);
//   column(i) := (column(i) * exp(m_par(p))) * (1 / z_calc(i)),
// the complex products written out as (ac - bd, ad + bc) and 1 / z_calc(i)
// formed by the library's complex division. A reading whose z_calc is
// exactly 0 gets a zero entry. A parameter with no element, or a p outside
// 1..lists.num_params, gives a column of zeros. These sums are the same bits
// whatever the number of threads.
// Throws std::invalid_argument when the arrays are shorter than their counts
// or a reading names an electrode outside 1..num_electrodes.
void jacobian_column(cplx* column, const Mesh& mesh, const std::vector<cplx>& pole_potential,
                     const std::vector<cplx>& plain_potential, const Electrodes& electrodes, const Readings& readings,
                     const std::vector<cplx>& m_par, const ParamElements& lists, std::int32_t p,
                     JacobianWork& work);

// The whole Jacobian, num_meas x lists.num_params, column p contiguous:
// jac[(p - 1) * num_meas + i]. jac is resized when its size differs. Every
// column p = 1 .. num_params as jacobian_column forms it, then the rows of
// the readings with ignore[i] set are zeroed (ignore may be null: no
// reading ignored). Columns are formed in parallel on the program's
// threads; the result does not depend on their number.
void form_jacobian(std::vector<cplx>& jac, const Mesh& mesh,
                   const std::vector<cplx>& pole_potential,
                   const std::vector<cplx>& plain_potential, const Electrodes& electrodes,
                   const Readings& readings, const std::vector<cplx>& m_par,
                   const ParamElements& lists, JacobianWork& work, const std::uint8_t* ignore);

}  // namespace vorn
