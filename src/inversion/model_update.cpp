#include "inversion/model_update.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/call_injection.hpp"
#include "input/stopwatch.hpp"

namespace vorn {

namespace {

// Complex vectors are read as interleaved (real, imaginary) doubles so that
// the loops over the readings stay plain multiply-adds.
inline const double* as_doubles(const cplx* z) { return reinterpret_cast<const double*>(z); }
inline double* as_doubles(cplx* z) { return reinterpret_cast<double*>(z); }

// Solves with fewer entries of the Jacobian than this (4 MiB) run on the
// calling thread alone: an iteration then takes well under a millisecond,
// and waking the other threads for each of its steps would cost more than
// they save (much more when the machine's cores are busy with other work).
// Either way every sum is the same.
constexpr std::size_t kParallelEntries = 1 << 18;

// Columns of a piece of work in the loops over the parameters.
constexpr std::int64_t kColumnChunk = 16;

// Rows of a piece of work in J (D p) are a multiple of this: eight complex
// values fill the two cache lines that the processor fetches together.
constexpr std::size_t kRowAlign = 8;

// Kernels compiled for AVX2 and the baseline, chosen at load time; without
// fused multiply-adds both round each operation alike (the same bits). Not
// for AVX-512: there the compiler turns the complex products of J (D p) into
// fused multiply-adds whatever -ffp-contract says, which changes the bits.
#define VORN_STREAM_KERNEL __attribute__((target_clones("avx2", "default")))

// The sums over the readings of a group of G columns at once, each in its
// own order (reading 1 first): g(c) = sum conj(col_c(i)) y(i) and, with
// Norms, s(c) = sum |col_c(i)|^2 w(i)^2. Running G columns side by side
// keeps G independent chains of additions in flight without changing any
// of them.
template <int G, bool Norms>
inline __attribute__((always_inline)) void column_sums(const double* const* cols, const double* y,
                                                       const double* w, std::size_t n, cplx* g, double* s) {
  double re[G], im[G], sq[G];
  for (int c = 0; c < G; ++c) re[c] = im[c] = sq[c] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double yr = y[2 * i], yi = y[2 * i + 1];
    const double w2 = Norms ? w[i] * w[i] : 0.0;
    for (int c = 0; c < G; ++c) {
      const double jr = cols[c][2 * i], ji = cols[c][2 * i + 1];
      re[c] += jr * yr + ji * yi;
      im[c] += jr * yi - ji * yr;
      if (Norms) sq[c] += (jr * jr + ji * ji) * w2;
    }
  }
  for (int c = 0; c < G; ++c) {
    g[c] = cplx(re[c], im[c]);
    s[c] = sq[c];
  }
}

VORN_STREAM_KERNEL void column_sums_4(const double* const* cols, const double* y, std::size_t n, cplx* g) {
  double s[4];
  column_sums<4, false>(cols, y, nullptr, n, g, s);
}

VORN_STREAM_KERNEL void column_sums_4_norms(const double* const* cols, const double* y, const double* w,
                                            std::size_t n, cplx* g, double* s) {
  column_sums<4, true>(cols, y, w, n, g, s);
}

// For every column j in [0, np): g = sum over i of conj(J(i, j)) y(i) and,
// with w, s = sum |J(i, j)|^2 w(i)^2; store(j, g, s) receives them. Columns
// in parallel, each sum on one thread.
template <bool Norms, class Store>
void conj_products(const double* jac_d, std::size_t nm, std::size_t np, const double* y, const double* w,
                   bool parallel, Store store) {
  constexpr int kGroup = 4;
  const std::int64_t groups = static_cast<std::int64_t>((np + kGroup - 1) / kGroup);
#pragma omp parallel for schedule(dynamic, kColumnChunk) if (parallel)
  for (std::int64_t k = 0; k < groups; ++k) {
    const std::size_t j0 = static_cast<std::size_t>(k) * kGroup;
    cplx g[kGroup];
    double s[kGroup];
    if (j0 + kGroup <= np) {
      const double* cols[kGroup];
      for (int c = 0; c < kGroup; ++c) cols[c] = jac_d + 2 * (j0 + c) * nm;
      if constexpr (Norms) {
        column_sums_4_norms(cols, y, w, nm, g, s);
      } else {
        column_sums_4(cols, y, nm, g);
        for (double& x : s) x = 0.0;
      }
      for (int c = 0; c < kGroup; ++c) store(j0 + c, g[c], s[c]);
    } else {
      for (std::size_t j = j0; j < np; ++j) {
        const double* col = jac_d + 2 * j * nm;
        column_sums<1, Norms>(&col, y, w, nm, g, s);
        store(j, g[0], s[0]);
      }
    }
  }
}

// out(i) = w(i)^2 sum over j of J(i, j) c(j), for the rows [i0, i1): each
// row's sum runs over the parameters in order. The columns are taken kBlock
// at a time, their terms added to a row one after the other, so that each
// row is loaded and stored once per block.
VORN_STREAM_KERNEL void rows_times(const double* jac_d, const double* c_d, std::size_t nm, std::size_t np,
                                   std::size_t i0, std::size_t i1, const double* w, double* jp_d) {
  constexpr std::size_t kBlock = 8;
  double* out = jp_d + 2 * i0;
  const std::size_t n = i1 - i0;
  for (std::size_t i = 0; i < 2 * n; ++i) out[i] = 0.0;
  std::size_t j = 0;
  for (; j + kBlock <= np; j += kBlock) {
    const double* col[kBlock];
    double cr[kBlock], ci[kBlock];
    for (std::size_t q = 0; q < kBlock; ++q) {
      col[q] = jac_d + 2 * ((j + q) * nm + i0);
      cr[q] = c_d[2 * (j + q)];
      ci[q] = c_d[2 * (j + q) + 1];
    }
    for (std::size_t i = 0; i < n; ++i) {
      double re = out[2 * i], im = out[2 * i + 1];
      for (std::size_t q = 0; q < kBlock; ++q) {
        const double jr = col[q][2 * i], ji = col[q][2 * i + 1];
        re += jr * cr[q] - ji * ci[q];
        im += jr * ci[q] + ji * cr[q];
      }
      out[2 * i] = re;
      out[2 * i + 1] = im;
    }
  }
  for (; j < np; ++j) {
    const double* col = jac_d + 2 * (j * nm + i0);
    const double cr = c_d[2 * j], ci = c_d[2 * j + 1];
    for (std::size_t i = 0; i < n; ++i) {
      const double jr = col[2 * i], ji = col[2 * i + 1];
      out[2 * i] += jr * cr - ji * ci;
      out[2 * i + 1] += jr * ci + ji * cr;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double w2 = w[i0 + i] * w[i0 + i];
    out[2 * i] *= w2;
    out[2 * i + 1] *= w2;
  }
}

// Solves whose update to spoil (test hook).
CallInjection g_update_not_a_number;

}  // namespace

void inject_update_not_a_number(std::int32_t skip, std::int32_t times) {
  g_update_not_a_number = CallInjection{skip, times};
}

void solve_inverse(const std::vector<cplx>& jac, const cplx* v, cplx* dm, CgWork& work,
                   const cplx* d_resid, const double* w, const Roughness& r, double alpha,
                   std::int32_t num_params, std::int32_t num_meas, double& cg_tolerance,
                   std::int32_t& cg_flag, Stopwatch& timing) {
  solve_inverse_capped(jac, v, dm, work, d_resid, w, r, alpha, num_params, num_meas, num_params / 2,
                       cg_tolerance, cg_flag, timing);
}

void solve_inverse_capped(const std::vector<cplx>& jac, const cplx* v, cplx* dm, CgWork& work,
                          const cplx* d_resid, const double* w, const Roughness& r, double alpha,
                          std::int32_t num_params, std::int32_t num_meas, std::int32_t cap,
                          double& cg_tolerance, std::int32_t& cg_flag, Stopwatch& timing) {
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
  cplx* ap = work.cg_ap.data();  // J^H W^2 d, then D p, then the scaled product A p
  double* scale = work.cg_scale.data();
  cplx* jp = work.jp.data();
  const double* jac_d = as_doubles(jac.data());
  const std::int64_t npi = static_cast<std::int64_t>(np);
  const bool parallel = np * nm >= kParallelEntries;

  // q = R v.
  roughness_times(r, nullptr, v, q);

  // Right-hand side J^H W^2 d and the Jacobi scale from the exact diagonal.
  for (std::size_t i = 0; i < nm; ++i) jp[i] = (w[i] * w[i]) * d_resid[i];
  conj_products<true>(jac_d, nm, np, as_doubles(jp), w, parallel, [&](std::size_t j, cplx g, double s) {
    ap[j] = g;
    scale[j] = s;
  });
  if (g_update_not_a_number.take() && np > 0) ap[0] = cplx(std::nan(""), 0.0);
#pragma omp parallel for schedule(static) if (parallel)
  for (std::int64_t j = 0; j < npi; ++j) {
    const double diag = alpha * static_cast<double>(r.rough_coef[static_cast<std::size_t>(j) * r.width]) + scale[j];
    // A parameter seen neither by the data nor by the regularisation keeps
    // its scale; its equation is then 0 = 0 and its update stays 0.
    scale[j] = diag > 0.0 ? 1.0 / std::sqrt(diag) : 1.0;
    dm[j] = 0.0;
    res[j] = scale[j] * (ap[j] - alpha * q[j]);
    p[j] = res[j];
  }
  // Every scalar is summed on one thread in parameter order: the same bits
  // for any number of threads.
  double rho = 0.0;
  for (std::size_t j = 0; j < np; ++j) rho += std::norm(res[j]);
  const double rho0 = rho;
  const double ref_norm = std::sqrt(rho0);
  // A residual norm or a curvature p^H A p that is not a finite number (a
  // Jacobian, residual or weight that is not one, or a sum that overflows)
  // would spoil every later step: the solve stops there and returns an
  // update that is not a number, for the caller to reject.
  bool not_finite = !std::isfinite(rho0);

  // J (D p) splits the readings among the threads: each row keeps its sum
  // over the parameters in order.
  const std::size_t threads = parallel ? static_cast<std::size_t>(omp_get_max_threads()) : 1;
  const std::size_t rows_per_piece =
      std::max(kRowAlign, (nm + threads * kRowAlign - 1) / (threads * kRowAlign) * kRowAlign);
  const std::int64_t row_pieces = static_cast<std::int64_t>((nm + rows_per_piece - 1) / rows_per_piece);

  if (cap < 1 || not_finite) {
    cg_flag = cap < 1 ? 1 : cap + 1;
    cg_tolerance = 0.0;
  } else {
    cg_flag = cap + 1;
    cg_tolerance = 0.0;
    double* jp_d = as_doubles(jp);
    const double* c_d = as_doubles(ap);
    for (std::int32_t it = 1; it <= cap; ++it) {
      ++work.total_iterations;
      // jp = W^2 J (D p): D p into ap first, then the rows.
#pragma omp parallel for schedule(static) if (parallel)
      for (std::int64_t j = 0; j < npi; ++j) ap[j] = scale[j] * p[j];
#pragma omp parallel for schedule(static) if (parallel)
      for (std::int64_t piece = 0; piece < row_pieces; ++piece) {
        const std::size_t i0 = static_cast<std::size_t>(piece) * rows_per_piece;
        const std::size_t i1 = std::min(nm, i0 + rows_per_piece);
        rows_times(jac_d, c_d, nm, np, i0, i1, w, jp_d);
      }
      // A p = D (alpha R (D p) + J^H W^2 J (D p)); R (D p) first into ap,
      // then the column sums of J^H jp join it.
      roughness_times(r, scale, p, ap);
      conj_products<false>(jac_d, nm, np, jp_d, nullptr, parallel, [&](std::size_t j, cplx data, double) {
        ap[j] = scale[j] * (alpha * ap[j] + data);
      });
      double pap = 0.0;
      for (std::size_t j = 0; j < np; ++j) pap += p[j].real() * ap[j].real() + p[j].imag() * ap[j].imag();
      if (!std::isfinite(pap)) {
        not_finite = true;
        break;
      }
      if (pap == 0.0) {
        // Nothing left to reduce along p (a zero residual in particular).
        cg_flag = 0;
        cg_tolerance = static_cast<double>(it - 1);
        break;
      }
      const double a = rho / pap;
#pragma omp parallel for schedule(static) if (parallel)
      for (std::int64_t j = 0; j < npi; ++j) {
        dm[j] += a * p[j];
        res[j] -= a * ap[j];
      }
      double rho_new = 0.0;
      for (std::size_t j = 0; j < np; ++j) rho_new += std::norm(res[j]);
      if (!std::isfinite(rho_new)) {
        not_finite = true;
        break;
      }
      const double rel = std::sqrt(rho_new) / ref_norm;
      if (rel <= 1.0e-4) {
        cg_flag = 0;
        cg_tolerance = static_cast<double>(it);
        break;
      }
      cg_tolerance = rel;
      const double beta = rho_new / rho;
#pragma omp parallel for schedule(static) if (parallel)
      for (std::int64_t j = 0; j < npi; ++j) p[j] = res[j] + beta * p[j];
      rho = rho_new;
    }
  }

#pragma omp parallel for schedule(static) if (parallel)
  for (std::int64_t j = 0; j < npi; ++j) dm[j] *= scale[j];
  if (not_finite) std::fill_n(dm, np, cplx(std::nan(""), std::nan("")));

  timer(timing, "sol1");
}

double max_column_norm(const std::vector<cplx>& jac, const double* w, std::int32_t num_meas,
                       std::int32_t num_params) {
  if (num_params < 1 || num_meas < 1) return 0.0;
  const std::size_t nm = static_cast<std::size_t>(num_meas);
  const std::size_t np = static_cast<std::size_t>(num_params);
  if (jac.size() < nm * np) throw std::invalid_argument("max_column_norm: Jacobian shorter than its counts");
  const double* jac_d = as_doubles(jac.data());
  // The largest of the column sums; the maximum does not depend on the
  // order in which the columns are compared.
  double best = 0.0;
#pragma omp parallel if (np * nm >= kParallelEntries)
  {
    double mine = 0.0;
#pragma omp for schedule(dynamic, kColumnChunk) nowait
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(np); ++j) {
      const double* col = jac_d + 2 * static_cast<std::size_t>(j) * nm;
      double s = 0.0;
      for (std::size_t i = 0; i < nm; ++i) {
        const double jr = col[2 * i], ji = col[2 * i + 1];
        s += (jr * jr + ji * ji) * (w[i] * w[i]);
      }
      if (s > mine) mine = s;
    }
#pragma omp critical(vorn_max_column_norm)
    if (mine > best) best = mine;
  }
  return best;
}

}  // namespace vorn
