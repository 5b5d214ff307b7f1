#include "forward/jacobian.hpp"

#include <algorithm>
#include <cmath>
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

// Readings handled together per element: 4 scratch arrays of this many
// doubles per local node.
constexpr std::size_t kReadingBlock = 128;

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

void size_work(JacobianWork& work, std::size_t npe, std::size_t nm, std::size_t nel) {
  work.ke.resize(npe * npe);
  work.elec_rows.resize(npe * nel);
  work.plain_rows.resize(npe * nel);
  work.c_re.resize(npe * kReadingBlock);
  work.c_im.resize(npe * kReadingBlock);
  work.p_re.resize(npe * kReadingBlock);
  work.p_im.resize(npe * kReadingBlock);
  work.acc_re.resize(nm);
  work.acc_im.resize(nm);
}

// The column of parameter p; inputs already checked and work sized.
void column_of(cplx* column, const Mesh& mesh, const std::vector<cplx>& pole_potential,
               const std::vector<cplx>& plain_potential, const Electrodes& electrodes, const Readings& readings, const std::vector<cplx>& m_par,
               const ParamElements& lists, std::int32_t p, JacobianWork& work) {
  const std::size_t nm = static_cast<std::size_t>(std::max<std::int32_t>(readings.num_meas, 0));
  if (p < 1 || p > lists.num_params) {
    std::fill(column, column + nm, cplx(0.0, 0.0));
    return;
  }
  const std::size_t npe = static_cast<std::size_t>(mesh.nodes_per_element);
  const std::size_t nn = static_cast<std::size_t>(mesh.num_nodes);
  const std::size_t nel = static_cast<std::size_t>(electrodes.num_electrodes);
  const cplx* pole = pole_potential.data();
  const cplx* plain = plain_potential.data();
  const bool one_set = plain == pole;
  const std::int32_t* cp = readings.c_plus.data();
  const std::int32_t* cm = readings.c_minus.data();
  const std::int32_t* pp = readings.p_plus.data();
  const std::int32_t* pm = readings.p_minus.data();
  double* ke = work.ke.data();
  cplx* rows = work.elec_rows.data();
  cplx* plain_rows = one_set ? rows : work.plain_rows.data();
  double* acc_re = work.acc_re.data();
  double* acc_im = work.acc_im.data();
  std::fill(acc_re, acc_re + nm, 0.0);
  std::fill(acc_im, acc_im + nm, 0.0);

  const std::int64_t first = lists.start[static_cast<std::size_t>(p - 1)];
  const std::int64_t last = lists.start[static_cast<std::size_t>(p)];
  for (std::int64_t t = first; t < last; ++t) {
    const std::int32_t e0 = lists.elems[static_cast<std::size_t>(t)];
    element_matrix(ke, mesh, e0);
    // The potentials of the element's nodes for every electrode source
    // (one value from each column of the pole potentials).
    for (std::size_t j = 0; j < npe; ++j) {
      const std::size_t a = static_cast<std::size_t>(mesh.node_of(e0, static_cast<int>(j)) - 1);
      cplx* row = rows + j * nel;
      for (std::size_t s = 0; s < nel; ++s) row[s] = pole[s * nn + a];
      if (!one_set) {
        cplx* plain_row = plain_rows + j * nel;
        for (std::size_t s = 0; s < nel; ++s) plain_row[s] = plain[s * nn + a];
      }
    }
    // The readings in blocks small enough for the scratch arrays to stay in
    // the first-level cache; every reading's sum keeps its own term order.
    for (std::size_t i0 = 0; i0 < nm; i0 += kReadingBlock) {
      const std::size_t n = std::min(kReadingBlock, nm - i0);
      // phiC and phiP of every local node for the block's readings.
      for (std::size_t j = 0; j < npe; ++j) {
        const cplx* row = rows + j * nel;
        const cplx* plain_row = plain_rows + j * nel;
        double* c_re = work.c_re.data() + j * kReadingBlock;
        double* c_im = work.c_im.data() + j * kReadingBlock;
        double* p_re = work.p_re.data() + j * kReadingBlock;
        double* p_im = work.p_im.data() + j * kReadingBlock;
        for (std::size_t u = 0; u < n; ++u) {
          const std::size_t i = i0 + u;
          const cplx phi_c = row[cp[i] - 1] - row[cm[i] - 1];
          const cplx phi_p = plain_row[pp[i] - 1] - plain_row[pm[i] - 1];
          c_re[u] = phi_c.real();
          c_im[u] = phi_c.imag();
          p_re[u] = phi_p.real();
          p_im[u] = phi_p.imag();
        }
      }
      // entry += (phiC(a_j) * ke(j, k)) * phiP(a_k), the complex products
      // written out as the library forms them, so the sums are the same.
      double* sum_re = acc_re + i0;
      double* sum_im = acc_im + i0;
      for (std::size_t j = 0; j < npe; ++j) {
        const double* c_re = work.c_re.data() + j * kReadingBlock;
        const double* c_im = work.c_im.data() + j * kReadingBlock;
        for (std::size_t k = 0; k < npe; ++k) {
          const double kjk = ke[k * npe + j];
          const double* p_re = work.p_re.data() + k * kReadingBlock;
          const double* p_im = work.p_im.data() + k * kReadingBlock;
          for (std::size_t u = 0; u < n; ++u) {
            const double tr = c_re[u] * kjk;
            const double ti = c_im[u] * kjk;
            sum_re[u] += tr * p_re[u] - ti * p_im[u];
            sum_im[u] += tr * p_im[u] + ti * p_re[u];
          }
        }
      }
    }
  }

  // Times the parameter's complex conductivity, divided by the reading. A
  // reading of zero (two equal potential or current electrodes) has no
  // logarithm to differentiate: its entry is 0.
  const cplx s = std::exp(m_par[static_cast<std::size_t>(p - 1)]);
  const cplx* z = readings.z_calc.data();
  for (std::size_t i = 0; i < nm; ++i) {
    if (z[i] == cplx(0.0, 0.0)) {
      column[i] = cplx(0.0, 0.0);
    } else {
      column[i] = (cplx(acc_re[i], acc_im[i]) * s) / z[i];
    }
  }
}

}  // namespace

void jacobian_column(cplx* column, const Mesh& mesh, const std::vector<cplx>& pole_potential,
                     const std::vector<cplx>& plain_potential, const Electrodes& electrodes,
                     const Readings& readings, const std::vector<cplx>& m_par,
                     const ParamElements& lists, std::int32_t p, JacobianWork& work) {
  check_inputs(mesh, pole_potential, plain_potential, electrodes, readings, lists);
  if (p >= 1 && p <= lists.num_params && m_par.size() < static_cast<std::size_t>(p))
    throw std::invalid_argument("jacobian_column: m_par shorter than the parameter number");
  size_work(work, static_cast<std::size_t>(mesh.nodes_per_element),
            static_cast<std::size_t>(std::max<std::int32_t>(readings.num_meas, 0)),
            static_cast<std::size_t>(std::max<std::int32_t>(electrodes.num_electrodes, 0)));
  column_of(column, mesh, pole_potential, plain_potential, electrodes, readings, m_par, lists, p, work);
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
  size_work(work, static_cast<std::size_t>(mesh.nodes_per_element), nm,
            static_cast<std::size_t>(std::max<std::int32_t>(electrodes.num_electrodes, 0)));
  for (std::size_t p = 1; p <= np; ++p) {
    cplx* column = jac.data() + (p - 1) * nm;
    column_of(column, mesh, pole_potential, plain_potential, electrodes, readings, m_par, lists,
              static_cast<std::int32_t>(p), work);
    if (ignore != nullptr) {
      for (std::size_t i = 0; i < nm; ++i) {
        if (ignore[i]) column[i] = cplx(0.0, 0.0);
      }
    }
  }
}

}  // namespace vorn
