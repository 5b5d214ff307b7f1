#include "forward/jacobian.hpp"

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "forward/element_matrices.hpp"

namespace vorn {

void build_param_elements(const Mesh& mesh, ParamElements& lists) {
  const std::int32_t np = std::max<std::int32_t>(mesh.num_params, 0);
  const std::size_t ne = static_cast<std::size_t>(std::max<std::int32_t>(mesh.num_elements, 0));
  if (mesh.elem_param.size() < ne) throw std::invalid_argument("build_param_elements: elem_param shorter than num_elements");
  lists.num_params = np;
  lists.start.assign(static_cast<std::size_t>(np) + 1, 0);
  // Count the elements of each parameter, then place them in one ascending
  // scan, so every list keeps the element order.
  for (std::size_t e = 0; e < ne; ++e) {
    const std::int32_t p = mesh.elem_param[e];
    if (p >= 1 && p <= np) ++lists.start[static_cast<std::size_t>(p)];
  }
  for (std::size_t p = 1; p <= static_cast<std::size_t>(np); ++p) lists.start[p] += lists.start[p - 1];
  lists.elems.assign(static_cast<std::size_t>(lists.start[static_cast<std::size_t>(np)]), 0);
  std::vector<std::int64_t> next(lists.start.begin(), lists.start.end() - 1);
  for (std::size_t e = 0; e < ne; ++e) {
    const std::int32_t p = mesh.elem_param[e];
    if (p >= 1 && p <= np) lists.elems[static_cast<std::size_t>(next[static_cast<std::size_t>(p - 1)]++)] = static_cast<std::int32_t>(e);
  }
}

namespace {

constexpr std::size_t kLanes = static_cast<std::size_t>(kJacobianLanes);

// Readings of one piece of work when a few columns are split by readings.
constexpr std::size_t kMinReadingChunk = 128;

// A Jacobian of fewer element-reading pairs than this (about a millisecond
// of work) is formed on the calling thread alone.
constexpr std::size_t kParallelPairs = 1 << 16;

// Checks the sizes and the electrode numbers once per call, so the loops
// below index without checks.
void check_inputs(const Mesh& mesh, const std::vector<cplx>& pole_potential,
                  const std::vector<cplx>& plain_potential, const Electrodes& electrodes,
                  const Readings& readings, const ParamElements& lists) {
  const std::size_t nn = static_cast<std::size_t>(std::max<std::int32_t>(mesh.num_nodes, 0));
  const std::int32_t nel = electrodes.num_electrodes;
  const std::size_t nm = static_cast<std::size_t>(std::max<std::int32_t>(readings.num_meas, 0));
  const std::size_t potentials = nn * static_cast<std::size_t>(std::max<std::int32_t>(nel, 0));
  if (pole_potential.size() < potentials || plain_potential.size() < potentials)
    throw std::invalid_argument("jacobian: pole potentials shorter than num_nodes x num_electrodes");
  if (lists.start.size() != static_cast<std::size_t>(lists.num_params) + 1)
    throw std::invalid_argument("jacobian: parameter element lists not built");
  if (readings.z_calc.size() < nm || readings.c_plus.size() < nm || readings.c_minus.size() < nm ||
      readings.p_plus.size() < nm || readings.p_minus.size() < nm)
    throw std::invalid_argument("jacobian: reading arrays shorter than num_meas");
  if (electrodes.elec_node.size() < static_cast<std::size_t>(std::max<std::int32_t>(nel, 0)))
    throw std::invalid_argument("jacobian: elec_node shorter than num_electrodes");
  for (std::size_t i = 0; i < nm; ++i) {
    for (std::int32_t s : {readings.c_plus[i], readings.c_minus[i], readings.p_plus[i], readings.p_minus[i]}) {
      if (s < 1 || s > nel)
        throw std::invalid_argument("jacobian: reading " + std::to_string(i + 1) + " names electrode " +
                                    std::to_string(s) + " outside 1.." + std::to_string(nel));
    }
  }
}

// What every piece of work reads: the inputs and the per-call tables.
struct Inputs {
  const Mesh& mesh;
  // V(node a, electrode s) is pole[a * node_step + s * electrode_step], and
  // G likewise from plain: the arrays as given (node_step 1, electrode_step
  // num_nodes) or their node-major copies (num_electrodes, 1).
  const cplx* pole;
  const cplx* plain;
  std::size_t node_step, electrode_step;
  const ParamElements& lists;
  const std::vector<cplx>& m_par;
  const std::uint8_t* ignore;
  std::size_t npe, nn, nel, nm;
  const std::int32_t* offsets;  // 4 per reading
  const cplx* inverse_z;
};

// Sizes the scratch of `threads` threads and fills the per-call tables:
// the row offsets of each reading's four electrodes in the lane arrays and
// 1 / z_calc(i).
void prepare(JacobianWork& work, std::size_t threads, const Mesh& mesh, const Electrodes& electrodes,
             const Readings& readings) {
  const std::size_t npe = static_cast<std::size_t>(mesh.nodes_per_element);
  const std::size_t nel = static_cast<std::size_t>(std::max<std::int32_t>(electrodes.num_electrodes, 0));
  const std::size_t nm = static_cast<std::size_t>(std::max<std::int32_t>(readings.num_meas, 0));
  if (work.threads.size() < threads) work.threads.resize(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    JacobianWork::Lanes& w = work.threads[t];
    w.ke.resize(npe * npe);
    for (std::vector<double>* v : {&w.c_re, &w.c_im, &w.k_re, &w.k_im}) v->resize(nel * npe * kLanes);
    w.acc_re.resize(nm * kLanes);
    w.acc_im.resize(nm * kLanes);
    w.plain_rows.resize(npe * nel);
    w.kg_row.resize(2 * nel);
  }
  work.offsets.resize(4 * nm);
  work.inverse_z.resize(nm);
  const std::int32_t row = static_cast<std::int32_t>(npe * kLanes);
  for (std::size_t i = 0; i < nm; ++i) {
    work.offsets[4 * i] = (readings.c_plus[i] - 1) * row;
    work.offsets[4 * i + 1] = (readings.c_minus[i] - 1) * row;
    work.offsets[4 * i + 2] = (readings.p_plus[i] - 1) * row;
    work.offsets[4 * i + 3] = (readings.p_minus[i] - 1) * row;
    const cplx z = readings.z_calc[i];
    work.inverse_z[i] = z == cplx(0.0, 0.0) ? cplx(0.0, 0.0) : cplx(1.0, 0.0) / z;
  }
}

// out[a * nel + s] = v[s * nn + a], in parallel over blocks of nodes.
void node_major(const cplx* v, std::size_t nn, std::size_t nel, std::vector<cplx>& out) {
  constexpr std::int64_t kNodes = 256;
  out.resize(nn * nel);
  cplx* o = out.data();
  const std::int64_t blocks = static_cast<std::int64_t>((nn + kNodes - 1) / kNodes);
#pragma omp parallel for schedule(static) if (nn * nel >= kParallelPairs)
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::size_t a0 = static_cast<std::size_t>(b * kNodes);
    const std::size_t a1 = std::min(nn, a0 + kNodes);
    for (std::size_t s = 0; s < nel; ++s) {
      for (std::size_t a = a0; a < a1; ++a) o[a * nel + s] = v[s * nn + a];
    }
  }
}

std::int64_t element_count(const ParamElements& lists, std::int32_t p) {
  return lists.start[static_cast<std::size_t>(p)] - lists.start[static_cast<std::size_t>(p - 1)];
}

// Up to kLanes parameters formed together; lanes past `lanes` are empty.
struct Block {
  std::int32_t param[kJacobianLanes] = {};
  std::size_t lanes = 0;
  std::int64_t rounds = 0;  // the largest element count of the block
};

// Round r of a block: lane l takes the r-th element of its parameter, or
// zeros when the parameter has fewer elements (zero terms leave every sum
// as it is).
__attribute__((noinline)) void load_round(const Inputs& in, const Block& b, std::int64_t r, JacobianWork::Lanes& w) {
  const std::size_t npe = in.npe, nel = in.nel;
  double* ke = w.ke.data();
  cplx* g = w.plain_rows.data();
  for (std::size_t l = 0; l < kLanes; ++l) {
    const std::int32_t p = l < b.lanes ? b.param[l] : 0;
    if (p == 0 || r >= element_count(in.lists, p)) {
      for (std::size_t s = 0; s < nel; ++s) {
        for (std::size_t j = 0; j < npe; ++j) {
          const std::size_t q = (s * npe + j) * kLanes + l;
          w.c_re[q] = w.c_im[q] = w.k_re[q] = w.k_im[q] = 0.0;
        }
      }
      continue;
    }
    const std::int32_t e0 = in.lists.elems[static_cast<std::size_t>(in.lists.start[static_cast<std::size_t>(p - 1)] + r)];
    element_matrix(ke, in.mesh, e0);
    // The element's potentials for every electrode source: one value from
    // each column of the pole potentials.
    for (std::size_t j = 0; j < npe; ++j) {
      const std::size_t a = static_cast<std::size_t>(in.mesh.node_of(e0, static_cast<int>(j)) - 1);
      cplx* gj = g + j * nel;
      for (std::size_t s = 0; s < nel; ++s) {
        const cplx v = in.pole[a * in.node_step + s * in.electrode_step];
        const std::size_t q = (s * npe + j) * kLanes + l;
        w.c_re[q] = v.real();
        w.c_im[q] = v.imag();
        gj[s] = in.plain[a * in.node_step + s * in.electrode_step];
      }
    }
    // KG(j, s) = sum over k of ke(j, k) G(a_k, s): the first product, then
    // each further one added, for every source at once (real and imaginary
    // parts alike: ke is real).
    const double* gd = reinterpret_cast<const double*>(g);
    double* kg = w.kg_row.data();
    for (std::size_t j = 0; j < npe; ++j) {
      const double k0 = ke[j];  // ke(j, 0) = ke[0 * npe + j]
      for (std::size_t t = 0; t < 2 * nel; ++t) kg[t] = k0 * gd[t];
      for (std::size_t k = 1; k < npe; ++k) {
        const double kjk = ke[k * npe + j];
        const double* gk = gd + 2 * k * nel;
        for (std::size_t t = 0; t < 2 * nel; ++t) kg[t] += kjk * gk[t];
      }
      for (std::size_t s = 0; s < nel; ++s) {
        const std::size_t q = (s * npe + j) * kLanes + l;
        w.k_re[q] = kg[2 * s];
        w.k_im[q] = kg[2 * s + 1];
      }
    }
  }
}

// For readings [i0, i1) and every lane: sum += phiC_i(j) * psi_i(j) for each
// local node j in turn. NPE is the number of local nodes, 0 for one known
// only at run time.
template <std::size_t NPE>
inline __attribute__((always_inline)) void add_round_body(const JacobianWork::Lanes& w, std::size_t npe_run,
                                                          const std::int32_t* offsets, std::size_t i0,
                                                          std::size_t i1, double* acc_re, double* acc_im) {
  const std::size_t npe = NPE != 0 ? NPE : npe_run;
  const double* __restrict c_re = w.c_re.data();
  const double* __restrict c_im = w.c_im.data();
  const double* __restrict k_re = w.k_re.data();
  const double* __restrict k_im = w.k_im.data();
  for (std::size_t i = i0; i < i1; ++i) {
    const std::int32_t* o = offsets + 4 * i;
    const double* cp_re = c_re + o[0];
    const double* cp_im = c_im + o[0];
    const double* cm_re = c_re + o[1];
    const double* cm_im = c_im + o[1];
    const double* pp_re = k_re + o[2];
    const double* pp_im = k_im + o[2];
    const double* pm_re = k_re + o[3];
    const double* pm_im = k_im + o[3];
    double sr[kLanes], si[kLanes];
    double* __restrict ar = acc_re + i * kLanes;
    double* __restrict ai = acc_im + i * kLanes;
    for (std::size_t l = 0; l < kLanes; ++l) {
      sr[l] = ar[l];
      si[l] = ai[l];
    }
    for (std::size_t j = 0; j < npe; ++j) {
      const std::size_t q = j * kLanes;
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double cr = cp_re[q + l] - cm_re[q + l];
        const double ci = cp_im[q + l] - cm_im[q + l];
        const double pr = pp_re[q + l] - pm_re[q + l];
        const double pi = pp_im[q + l] - pm_im[q + l];
        sr[l] += cr * pr - ci * pi;
        si[l] += cr * pi + ci * pr;
      }
    }
    for (std::size_t l = 0; l < kLanes; ++l) {
      ar[l] = sr[l];
      ai[l] = si[l];
    }
  }
}

// Compiled for several instruction sets, chosen at load time. Without
// fused multiply-adds every variant rounds each operation alike, so the
// results are the same bits on every processor.
#define VORN_LANE_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))

VORN_LANE_KERNEL void add_round_4(const JacobianWork::Lanes& w, const std::int32_t* offsets, std::size_t i0,
                                  std::size_t i1, double* acc_re, double* acc_im) {
  add_round_body<4>(w, 4, offsets, i0, i1, acc_re, acc_im);
}

VORN_LANE_KERNEL void add_round_6(const JacobianWork::Lanes& w, const std::int32_t* offsets, std::size_t i0,
                                  std::size_t i1, double* acc_re, double* acc_im) {
  add_round_body<6>(w, 6, offsets, i0, i1, acc_re, acc_im);
}

void add_round_any(const JacobianWork::Lanes& w, std::size_t npe, const std::int32_t* offsets, std::size_t i0,
                   std::size_t i1, double* acc_re, double* acc_im) {
  add_round_body<0>(w, npe, offsets, i0, i1, acc_re, acc_im);
}

// Entries (acc * s) * (1 / z_calc(i)) of rows [i0, i1) of the first `lanes`
// columns. A reading of zero (two equal potential or current electrodes)
// has no logarithm to differentiate: its entry is 0, as is an ignored one.
// The entries go straight to memory (non-temporal stores): the Jacobian is
// far larger than the caches and is next read only by the model update.
VORN_LANE_KERNEL void finish_rows(const double* acc_re, const double* acc_im, const double* s_re,
                                  const double* s_im, const bool* zero_column, std::size_t lanes,
                                  const cplx* inverse_z, const std::uint8_t* ignore, std::size_t i0, std::size_t i1,
                                  cplx* const* columns) {
  for (std::size_t i = i0; i < i1; ++i) {
    const cplx v = inverse_z[i];
    const bool zero_row = v == cplx(0.0, 0.0) || (ignore != nullptr && ignore[i] != 0);
    const double v_re = v.real(), v_im = v.imag();
    double e_re[kLanes], e_im[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double xr = acc_re[i * kLanes + l], xi = acc_im[i * kLanes + l];
      const double yr = xr * s_re[l] - xi * s_im[l];
      const double yi = xr * s_im[l] + xi * s_re[l];
      e_re[l] = yr * v_re - yi * v_im;
      e_im[l] = yr * v_im + yi * v_re;
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      const __m128d entry = zero_row || zero_column[l] ? _mm_setzero_pd() : _mm_set_pd(e_im[l], e_re[l]);
      double* to = reinterpret_cast<double*>(columns[l] + i);
      _mm_storeu_pd(to, entry);
    }
  }
  _mm_sfence();  // the streamed entries reach memory before anyone reads them
}

// Rows [i0, i1) of the block's columns: the sums, then the scaling by the
// conductivity and the division by the reading. columns[l] receives lane l.
void form_block(const Inputs& in, const Block& b, std::size_t i0, std::size_t i1, JacobianWork::Lanes& w,
                cplx* const* columns) {
  double* acc_re = w.acc_re.data();
  double* acc_im = w.acc_im.data();
  std::fill(acc_re + i0 * kLanes, acc_re + i1 * kLanes, 0.0);
  std::fill(acc_im + i0 * kLanes, acc_im + i1 * kLanes, 0.0);
  for (std::int64_t r = 0; r < b.rounds; ++r) {
    load_round(in, b, r, w);
    if (in.npe == 4) add_round_4(w, in.offsets, i0, i1, acc_re, acc_im);
    else if (in.npe == 6) add_round_6(w, in.offsets, i0, i1, acc_re, acc_im);
    else add_round_any(w, in.npe, in.offsets, i0, i1, acc_re, acc_im);
  }
  // Times each parameter's complex conductivity; a lane without a
  // parameter, or whose parameter has no element, gets a zero column.
  double s_re[kLanes] = {}, s_im[kLanes] = {};
  bool zero_column[kLanes] = {};
  for (std::size_t l = 0; l < b.lanes; ++l) {
    const std::int32_t p = b.param[l];
    zero_column[l] = p < 1 || p > in.lists.num_params || element_count(in.lists, p) == 0;
    if (zero_column[l]) continue;
    const cplx s = std::exp(in.m_par[static_cast<std::size_t>(p - 1)]);
    s_re[l] = s.real();
    s_im[l] = s.imag();
  }
  finish_rows(acc_re, acc_im, s_re, s_im, zero_column, b.lanes, in.inverse_z, in.ignore, i0, i1, columns);
}

}  // namespace

void jacobian_column(cplx* column, const Mesh& mesh, const std::vector<cplx>& pole_potential,
                     const std::vector<cplx>& plain_potential, const Electrodes& electrodes,
                     const Readings& readings, const std::vector<cplx>& m_par,
                     const ParamElements& lists, std::int32_t p, JacobianWork& work) {
  check_inputs(mesh, pole_potential, plain_potential, electrodes, readings, lists);
  const bool valid = p >= 1 && p <= lists.num_params;
  if (valid && m_par.size() < static_cast<std::size_t>(p))
    throw std::invalid_argument("jacobian_column: m_par shorter than the parameter number");
  const std::size_t nm = static_cast<std::size_t>(std::max<std::int32_t>(readings.num_meas, 0));
  if (!valid) {
    std::fill(column, column + nm, cplx(0.0, 0.0));
    return;
  }
  prepare(work, 1, mesh, electrodes, readings);
  const Inputs in{mesh, pole_potential.data(), plain_potential.data(), 1, static_cast<std::size_t>(mesh.num_nodes),
                  lists, m_par, nullptr,
                  static_cast<std::size_t>(mesh.nodes_per_element), static_cast<std::size_t>(mesh.num_nodes),
                  static_cast<std::size_t>(electrodes.num_electrodes), nm, work.offsets.data(),
                  work.inverse_z.data()};
  Block b;
  b.param[0] = p;
  b.lanes = 1;
  b.rounds = element_count(lists, p);
  cplx* columns[kJacobianLanes] = {column};
  form_block(in, b, 0, nm, work.threads[0], columns);
}

void form_jacobian(std::vector<cplx>& jac, const Mesh& mesh,
                   const std::vector<cplx>& pole_potential,
                   const std::vector<cplx>& plain_potential, const Electrodes& electrodes,
                   const Readings& readings, const std::vector<cplx>& m_par,
                   const ParamElements& lists, JacobianWork& work, const std::uint8_t* ignore) {
  check_inputs(mesh, pole_potential, plain_potential, electrodes, readings, lists);
  const std::size_t nm = static_cast<std::size_t>(std::max<std::int32_t>(readings.num_meas, 0));
  const std::size_t np = static_cast<std::size_t>(lists.num_params);
  if (m_par.size() < np) throw std::invalid_argument("form_jacobian: m_par shorter than num_params");
  if (jac.size() != nm * np) jac.resize(nm * np);
  if (nm == 0 || np == 0) return;

  const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
  prepare(work, threads, mesh, electrodes, readings);
  // Node-major copies of the potentials: an element's gather then reads one
  // contiguous row per node instead of one value from every electrode's
  // column (which, on a large mesh, are all cache misses).
  const std::size_t nn = static_cast<std::size_t>(mesh.num_nodes);
  const std::size_t nel = static_cast<std::size_t>(electrodes.num_electrodes);
  const bool one_set = plain_potential.data() == pole_potential.data();
  node_major(pole_potential.data(), nn, nel, work.pole_nodes);
  if (one_set) {
    work.plain_nodes = std::vector<cplx>();
  } else {
    node_major(plain_potential.data(), nn, nel, work.plain_nodes);
  }
  const Inputs in{mesh, work.pole_nodes.data(), one_set ? work.pole_nodes.data() : work.plain_nodes.data(), nel, 1,
                  lists, m_par, ignore,
                  static_cast<std::size_t>(mesh.nodes_per_element), static_cast<std::size_t>(mesh.num_nodes),
                  static_cast<std::size_t>(electrodes.num_electrodes), nm, work.offsets.data(),
                  work.inverse_z.data()};

  // Blocks of parameters with like element counts, so that few lanes idle;
  // the blocks and every sum in them are the same for any thread count.
  std::vector<std::int32_t>& order = work.order;
  order.resize(np);
  for (std::size_t p = 0; p < np; ++p) order[p] = static_cast<std::int32_t>(p + 1);
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return element_count(lists, a) < element_count(lists, b);
  });
  const std::size_t blocks = (np + kLanes - 1) / kLanes;
  // With fewer blocks than threads, the readings are split too (rows of a
  // column are independent sums).
  std::size_t chunks = 1;
  if (blocks < 4 * threads) {
    chunks = std::min((4 * threads + blocks - 1) / blocks, (nm + kMinReadingChunk - 1) / kMinReadingChunk);
    chunks = std::max<std::size_t>(chunks, 1);
  }
  const std::int64_t pieces = static_cast<std::int64_t>(blocks * chunks);
  cplx* jac_data = jac.data();
  const bool parallel = lists.elems.size() * nm >= kParallelPairs;

#pragma omp parallel if (parallel)
  {
    JacobianWork::Lanes& w = work.threads[static_cast<std::size_t>(omp_get_thread_num())];
    // The heaviest blocks (most elements per parameter) first.
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t k = 0; k < pieces; ++k) {
      const std::size_t block = blocks - 1 - static_cast<std::size_t>(k) / chunks;
      const std::size_t chunk = static_cast<std::size_t>(k) % chunks;
      Block b;
      cplx* columns[kJacobianLanes] = {};
      for (std::size_t l = 0; l < kLanes && block * kLanes + l < np; ++l) {
        const std::int32_t p = order[block * kLanes + l];
        b.param[l] = p;
        b.lanes = l + 1;
        b.rounds = std::max(b.rounds, element_count(lists, p));
        columns[l] = jac_data + static_cast<std::size_t>(p - 1) * nm;
      }
      form_block(in, b, chunk * nm / chunks, (chunk + 1) * nm / chunks, w, columns);
    }
  }
}

}  // namespace vorn
