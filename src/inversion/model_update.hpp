// Model update of one regularisation-weight trial: conjugate gradients on the
// Jacobi-scaled regularised normal equations
//     (J^H W^2 J + alpha R) dm = J^H W^2 d - alpha R v,
// with J^H W^2 J never formed.
#pragma once

#include <cstdint>
#include <vector>

#include "common/types.hpp"
#include "inversion/roughness.hpp"

namespace vorn {

// Work vectors lent to the solver: cg_r, cg_p, cg_ap and cg_scale hold
// num_params entries, jp num_meas. Their contents on entry are ignored; on
// return they mean nothing to the caller.
struct CgWork {
  std::vector<cplx> cg_r, cg_p, cg_ap, jp;
  std::vector<double> cg_scale;
  // Iterations of every solve made with this work so far (for statistics).
  std::int64_t total_iterations = 0;
  void resize(std::int32_t num_params, std::int32_t num_meas) {
    cg_r.resize(num_params);
    cg_p.resize(num_params);
    cg_ap.resize(num_params);
    cg_scale.resize(num_params);
    jp.resize(num_meas);
  }
};

// Solves for dm (num_params entries; its contents on entry do not matter).
// jac: num_meas x num_params, column by column: jac[p * num_meas + i].
// d_resid and w: num_meas entries; v: num_params entries (enters only through
// R v). Starts from dm = 0; at most num_params / 2 iterations; converged at a
// relative residual <= 1e-4 of the scaled system.
// On return cg_flag is 0 when converged, and cg_tolerance is then the number
// of iterations done; otherwise cg_flag = cap + 1 (1 when no iteration can
// run) and cg_tolerance the relative residual reached (0 without iteration).
// A zero initial residual, or a direction with p^H A p = 0, ends the solve
// with the dm reached so far (0 in the first iteration) as converged.
// A residual norm (the initial one or a later one) or a p^H A p that is not
// a finite number ends the solve at once, before any further iteration, with
// every entry of dm a quiet NaN (the update cannot be trusted, and the
// caller rejects the trial), cg_flag as not converged (cap + 1, or 1 when
// no iteration can run) and cg_tolerance the relative residual of the last
// iteration that completed with finite numbers (0 when none did).
// A parameter whose diagonal alpha * R(j,j) + sum |J(i,j)|^2 w(i)^2 is not
// positive takes the scale 1. Times itself as the stopwatch category sol.
// J (D p) and J^H W^2 J (D p) run on the program's threads: the readings of
// the first and the parameters of the second are split among them, and
// every sum over the parameters (rho, p^H A p) is added up in parameter
// order on one thread, so the result is the same bits for any number of
// threads.
void solve_inverse(const std::vector<cplx>& jac, const cplx* v, cplx* dm, CgWork& work,
                   const cplx* d_resid, const double* w, const Roughness& r, double alpha,
                   std::int32_t num_params, std::int32_t num_meas, double& cg_tolerance,
                   std::int32_t& cg_flag, Stopwatch& timing);

// solve_inverse with an iteration cap of the caller's choice instead of
// num_params / 2 (for benchmarks and tests); solve_inverse calls it.
void solve_inverse_capped(const std::vector<cplx>& jac, const cplx* v, cplx* dm, CgWork& work,
                          const cplx* d_resid, const double* w, const Roughness& r, double alpha,
                          std::int32_t num_params, std::int32_t num_meas, std::int32_t cap,
                          double& cg_tolerance, std::int32_t& cg_flag, Stopwatch& timing);

// Test hook: after `skip` further solves, the next `times` solves find a
// value that is not a number in the first entry of J^H W^2 d, as a
// Jacobian or residual that is not all numbers would leave there.
// A `times` of 0 removes a pending one.
void inject_update_not_a_number(std::int32_t skip = 0, std::int32_t times = 1);

// Largest diagonal element of J^H W^2 J, starting from 0.
double max_column_norm(const std::vector<cplx>& jac, const double* w, std::int32_t num_meas,
                       std::int32_t num_params);

}  // namespace vorn
