#include "inversion/model_update.hpp"

#include <cmath>
#include <stdexcept>

#include "input/stopwatch.hpp"

namespace vorn {

namespace {

// Complex vectors are read as interleaved (real, imaginary) doubles so that
// the loops over the readings stay plain multiply-adds.
inline const double* as_doubles(const cplx* z) { return reinterpret_cast<const double*>(z); }
inline double* as_doubles(cplx* z) { return reinterpret_cast<double*>(z); }

// sum over i of conj(col(i)) * y(i); col and y interleaved, n readings.
inline cplx conj_dot(const double* col, const double* y, std::int32_t n) {
  double re = 0.0, im = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double jr = col[2 * i], ji = col[2 * i + 1];
    const double yr = y[2 * i], yi = y[2 * i + 1];
    re += jr * yr + ji * yi;
    im += jr * yi - ji * yr;
  }
  return {re, im};
}

}  // namespace

void solve_inverse(const std::vector<cplx>& jac, const cplx* v, cplx* dm, CgWork& work,
                   const cplx* d_resid, const double* w, const Roughness& r, double alpha,
                   std::int32_t num_params, std::int32_t num_meas, double& cg_tolerance,
                   std::int32_t& cg_flag, Stopwatch& timing) {
  const std::size_t np = static_cast<std::size_t>(num_params < 0 ? 0 : num_params);
  const std::size_t nm = static_cast<std::size_t>(num_meas < 0 ? 0 : num_meas);
  if (jac.size() < np * nm || r.num_params != num_params || work.cg_r.size() < np ||
      work.cg_p.size() < np || work.cg_ap.size() < np || work.cg_scale.size() < np ||
      work.jp.size() < nm)
    throw std::invalid_argument("solve_inverse: arrays shorter than their counts");

  timer(timing, "sol0");

  cplx* q = work.cg_r.data();  // R v, then the scaled residual r
  cplx* res = work.cg_r.data();
  cplx* p = work.cg_p.data();
  cplx* ap = work.cg_ap.data();  // J^H W^2 d, then the scaled product A p
  double* scale = work.cg_scale.data();
  cplx* jp = work.jp.data();
  const double* jac_d = as_doubles(jac.data());
  const std::int32_t nmi = static_cast<std::int32_t>(nm);

  // q = R v.
  roughness_times(r, nullptr, v, q);

  // Right-hand side J^H W^2 d and the Jacobi scale from the exact diagonal.
  for (std::size_t i = 0; i < nm; ++i) jp[i] = (w[i] * w[i]) * d_resid[i];
  for (std::size_t j = 0; j < np; ++j) {
    const double* col = jac_d + 2 * j * nm;
    ap[j] = conj_dot(col, as_doubles(jp), nmi);
    double s = 0.0;
    for (std::size_t i = 0; i < nm; ++i) {
      const double jr = col[2 * i], ji = col[2 * i + 1];
      s += (jr * jr + ji * ji) * (w[i] * w[i]);
    }
    const double diag = alpha * static_cast<double>(r.rough_coef[j * r.width]) + s;
    // A parameter seen neither by the data nor by the regularisation keeps
    // its scale; its equation is then 0 = 0 and its update stays 0.
    scale[j] = diag > 0.0 ? 1.0 / std::sqrt(diag) : 1.0;
  }

  for (std::size_t j = 0; j < np; ++j) dm[j] = 0.0;

  double rho = 0.0;
  for (std::size_t j = 0; j < np; ++j) {
    res[j] = scale[j] * (ap[j] - alpha * q[j]);
    rho += std::norm(res[j]);
    p[j] = res[j];
  }
  const double rho0 = rho;
  const double ref_norm = std::sqrt(rho0);

  const std::int32_t cap = num_params / 2;
  if (cap < 1) {
    cg_flag = 1;
    cg_tolerance = 0.0;
  } else {
    cg_flag = cap + 1;
    cg_tolerance = 0.0;
    double* jp_d = as_doubles(jp);
    for (std::int32_t it = 1; it <= cap; ++it) {
      ++work.total_iterations;
      // jp = J (D p), streaming over the columns.
      for (std::size_t i = 0; i < 2 * nm; ++i) jp_d[i] = 0.0;
      for (std::size_t j = 0; j < np; ++j) {
        const cplx c = scale[j] * p[j];
        const double cr = c.real(), ci = c.imag();
        const double* col = jac_d + 2 * j * nm;
        for (std::size_t i = 0; i < nm; ++i) {
          const double jr = col[2 * i], ji = col[2 * i + 1];
          jp_d[2 * i] += jr * cr - ji * ci;
          jp_d[2 * i + 1] += jr * ci + ji * cr;
        }
      }
      for (std::size_t i = 0; i < nm; ++i) {
        const double w2 = w[i] * w[i];
        jp_d[2 * i] *= w2;
        jp_d[2 * i + 1] *= w2;
      }
      // A p = D (alpha R (D p) + J^H W^2 J (D p)); R (D p) first into ap.
      roughness_times(r, scale, p, ap);
      double pap = 0.0;
      for (std::size_t j = 0; j < np; ++j) {
        const cplx data = conj_dot(jac_d + 2 * j * nm, jp_d, nmi);
        ap[j] = scale[j] * (alpha * ap[j] + data);
        pap += p[j].real() * ap[j].real() + p[j].imag() * ap[j].imag();
      }
      if (pap == 0.0) {
        // Nothing left to reduce along p (a zero residual in particular).
        cg_flag = 0;
        cg_tolerance = static_cast<double>(it - 1);
        break;
      }
      const double a = rho / pap;
      double rho_new = 0.0;
      for (std::size_t j = 0; j < np; ++j) {
        dm[j] += a * p[j];
        res[j] -= a * ap[j];
        rho_new += std::norm(res[j]);
      }
      const double rel = std::sqrt(rho_new) / ref_norm;
      if (rel <= 1.0e-4) {
        cg_flag = 0;
        cg_tolerance = static_cast<double>(it);
        break;
      }
      cg_tolerance = rel;
      const double beta = rho_new / rho;
      for (std::size_t j = 0; j < np; ++j) p[j] = res[j] + beta * p[j];
      rho = rho_new;
    }
  }

  for (std::size_t j = 0; j < np; ++j) dm[j] *= scale[j];

  timer(timing, "sol1");
}

double max_column_norm(const std::vector<cplx>& jac, const double* w, std::int32_t num_meas,
                       std::int32_t num_params) {
  if (num_params < 1 || num_meas < 1) return 0.0;
  const std::size_t nm = static_cast<std::size_t>(num_meas);
  if (jac.size() < nm * static_cast<std::size_t>(num_params))
    throw std::invalid_argument("max_column_norm: Jacobian shorter than its counts");
  const double* jac_d = as_doubles(jac.data());
  double best = 0.0;
  for (std::int32_t j = 0; j < num_params; ++j) {
    const double* col = jac_d + 2 * static_cast<std::size_t>(j) * nm;
    double s = 0.0;
    for (std::size_t i = 0; i < nm; ++i) {
      const double jr = col[2 * i], ji = col[2 * i + 1];
      s += (jr * jr + ji * ji) * (w[i] * w[i]);
    }
    if (s > best) best = s;
  }
  return best;
}

}  // namespace vorn
