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

// Scratch space of the Jacobian, reused for every element and every column
// so that forming a column allocates nothing once the sizes are reached.
struct JacobianWork {
  std::vector<double> ke;            // element matrix
  // V(node, s) of each local node for every electrode s, from the current
  // side and from the potential side: [local node * num_electrodes + s].
  std::vector<cplx> elec_rows, plain_rows;
  // phiC and phiP of each local node of one element for a block of
  // readings, real and imaginary parts apart: [local node * block + reading].
  std::vector<double> c_re, c_im, p_re, p_im;
  std::vector<double> acc_re, acc_im;  // column sums, num_meas
};

// Fills column[0 .. num_meas) with the Jacobian column of parameter p
// (1-based) from pole_potential (phiC), plain_potential (phiP; both
// num_nodes x num_electrodes, column by column, and the same array when
// the forward solution has no singularity removal) and readings.z_calc of
// the latest forward solution:
//   column := 0;
//   for each element of p, ascending; for local nodes j, then k, then each
//   reading i: column(i) += phiC_i(a_j) * ke(j, k) * phiP_i(a_k);
//   column(i) := (column(i) * exp(m_par(p))) / z_calc(i).
// A reading whose z_calc is exactly 0 gets a zero entry. A parameter with no
// element, or a p outside 1..lists.num_params, gives a column of zeros.
// Throws std::invalid_argument when the arrays are shorter than their counts
// or a reading names an electrode outside 1..num_electrodes.
void jacobian_column(cplx* column, const Mesh& mesh, const std::vector<cplx>& pole_potential,
                     const std::vector<cplx>& plain_potential, const Electrodes& electrodes, const Readings& readings,
                     const std::vector<cplx>& m_par, const ParamElements& lists, std::int32_t p,
                     JacobianWork& work);

// The whole Jacobian, num_meas x lists.num_params, column p contiguous:
// jac[(p - 1) * num_meas + i]. jac is resized when its size differs. For
// p = 1 .. num_params: the column, then the rows of the readings with
// ignore[i] set are zeroed (ignore may be null: no reading ignored).
void form_jacobian(std::vector<cplx>& jac, const Mesh& mesh,
                   const std::vector<cplx>& pole_potential,
                   const std::vector<cplx>& plain_potential, const Electrodes& electrodes,
                   const Readings& readings, const std::vector<cplx>& m_par,
                   const ParamElements& lists, JacobianWork& work, const std::uint8_t* ignore);

}  // namespace vorn
